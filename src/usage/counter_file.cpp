/*
 * Keeps an owner's counts in step with one JSON file in the state directory. The owner changes its
 * map under `mu` and bumps a version; a timer tick encodes the map only when that version differs
 * from the one last written. The flusher loads before its timer starts, so its ticks cannot
 * replace the saved counts with an empty map.
 */
#include "usage/counter_file.hpp"

#include <nlohmann/json.hpp>

#include "net/event_loop.hpp"
#include "net/ticker.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/statepaths.hpp"
#include "util/store_file.hpp"

namespace usage {

std::string CounterFile::path() const {
  std::string base = util::baseStateDir();
  return base.empty() ? "" : util::joinPath(base, fileName_);
}

void CounterFile::loadOnce(const std::function<void(const json&)>& install) {
  std::lock_guard lk(mu);
  if (loaded_) return;
  // Set before the read, so a failed load is not tried again.
  loaded_ = true;
  std::string p = path();
  if (p.empty()) return;
  // A damaged file is moved aside (logged) and the counts start empty.
  util::StoreSpec spec{fileName_, util::StoreShape::Object, 64u << 20};
  (void)util::loadJSONStore(p, spec, [&](const json& doc) {
    install(doc);
    return std::string();
  });
}

bool CounterFile::persist(const std::function<json()>& encode) {
  std::string text;
  uint64_t version;
  {
    // Encoding under the lock ties the text to its version; the slow disk write then runs without
    // holding up counting.
    std::lock_guard lk(mu);
    if (version_ == written_) return true;
    text = util::jsonEncode(encode());
    version = version_;
  }
  std::string p = path();
  if (p.empty()) return false;
  // The shared writer: a unique temporary name, fsync, rename.
  if (!util::writeFileAtomic(p, text, 0600)) return false;
  std::lock_guard lk(mu);
  if (written_ < version) written_ = version;  // later counts stay pending
  return true;
}

void CounterFile::startFlusher(const std::function<void(const json&)>& install, const std::function<json()>& encode) {
  loadOnce(install);
  std::call_once(flusherOnce_, [&] {
    // The process's: never stopped.
    flusher_ = net::Ticker::every(net::LoopPool::shared().bulk(), every_, [this, encode] {
      try {
        persist(encode);
      } catch (const std::exception& e) { util::logf("usage: writing %s failed: %s", fileName_.c_str(), e.what()); }
    });
  });
}

}  // namespace usage
