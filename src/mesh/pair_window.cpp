#include "mesh/pair_window.hpp"

#include <unistd.h>

#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/statepaths.hpp"
#include "util/store_file.hpp"
#include "util/timefmt.hpp"

namespace mesh {

std::string pairWindowPath() {
  if (std::string v = env::get("QUORVEL_BETA_PAIR_WINDOW"); !v.empty()) return v;
  return util::joinPath(util::baseStateDir(), "pair_window.json");
}

std::string encodePairWindow(const pairWindow& w) {
  ordered_json j;
  j["code"] = w.Code;
  j["expires"] = w.Expires;
  j["fails"] = w.Fails;
  if (!w.ClaimedPub.empty()) j["claimed_pub"] = w.ClaimedPub;
  if (!w.ClaimedDevice.empty()) j["claimed_device"] = w.ClaimedDevice;
  return util::jsonEncode(j);
}

namespace {
// Written through a temporary file and a rename: a reader (or a crash) sees
// the old window or the new one, never half of one.
util::Status saveWindow(const pairWindow& w) {
  std::string path = pairWindowPath();
  if (auto s = util::ensureDir(util::dirName(path), 0700); !s) return s;
  return util::writeFileAtomic(path, encodePairWindow(w), 0600);
}
}  // namespace

util::Status armPairWindow(const std::string& code, std::chrono::seconds duration) {
  pairWindow w;
  w.Code = code;
  w.Expires = util::unixSeconds(util::now()) + duration.count();
  return saveWindow(w);
}

std::optional<pairWindow> readPairWindow() { return readPairWindow(util::now()); }

std::optional<pairWindow> readPairWindow(util::WallTime now) {
  pairWindow w;
  util::StoreSpec spec{"pair window", util::StoreShape::Object, 64u << 10};
  auto load = util::loadJSONStore(pairWindowPath(), spec, [&](const json& doc) {
    w.Code = util::jstr(doc, "code").value_or("");
    w.Expires = util::jint(doc, "expires").value_or(0);
    w.Fails = (int)util::jint(doc, "fails").value_or(0);
    w.ClaimedPub = util::jstr(doc, "claimed_pub").value_or("");
    w.ClaimedDevice = util::jstr(doc, "claimed_device").value_or("");
    return std::string();
  });
  if (load != util::StoreLoad::Loaded) return std::nullopt;
  if (w.Code.empty() || w.Expires < util::unixSeconds(now)) return std::nullopt;
  return w;
}

void writePairWindow(const pairWindow& w) {
  if (auto s = saveWindow(w); !s) util::logf("pair window: %s", s.error().c_str());
}

void consumePairWindow() { (void)::unlink(pairWindowPath().c_str()); }

std::mutex& pairWindowMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace mesh
