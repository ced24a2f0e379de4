#include "session/prefs.hpp"

#include <mutex>
#include <shared_mutex>

#include "session/session_home.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/statepaths.hpp"
#include "util/store_file.hpp"

namespace session {
namespace {

struct PrefsCache {
  std::shared_mutex mu;
  bool loaded = false;
  std::string policy;
  // Saves are serialised so two of them never interleave their writes.
  std::mutex saveMu;
};

PrefsCache& cache() {
  static PrefsCache c;
  return c;
}

}  // namespace

std::string prefsPath() { return util::joinPath(util::baseStateDir(), "prefs.json"); }

std::string loadPrefs() {
  auto& c = cache();
  {
    std::shared_lock lk(c.mu);
    if (c.loaded) return c.policy;
  }
  std::unique_lock lk(c.mu);
  if (c.loaded) return c.policy;
  std::string policy = "akilli";
  // The key is matched without regard to case, like every JSON field we
  // read; a value of the wrong type is a damaged file (moved aside; the
  // default holds).
  util::StoreSpec spec{"prefs", util::StoreShape::Object, 1 << 20};
  (void)util::loadJSONStore(prefsPath(), spec, [&](const json& v) {
    policy = normalizeHomePolicy(util::jstr(v, "session_home_policy").value_or(""));
    return std::string();
  });
  c.policy = policy;
  c.loaded = true;
  return policy;
}

util::Status savePrefs(std::string_view policy) {
  auto& c = cache();
  // Loaded first: a damaged file is set aside before it is replaced.
  (void)loadPrefs();
  std::lock_guard saveLk(c.saveMu);
  std::string p = normalizeHomePolicy(policy);
  ordered_json doc = ordered_json::object();
  doc["session_home_policy"] = p;
  std::string text;
  try {
    text = doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) { return util::fail(e.what()); }
  if (auto s = util::ensureDir(util::baseStateDir(), 0700); !s) return s;
  // A unique temporary name in the same folder: another process saving at
  // the same moment never writes into our temporary file.
  if (auto s = util::writeFileAtomic(prefsPath(), text, 0600); !s) return s;
  std::unique_lock lk(c.mu);
  c.policy = p;
  c.loaded = true;
  return {};
}

std::string currentHomePolicy() { return normalizeHomePolicy(loadPrefs()); }

void resetPrefsCacheForTest() {
  auto& c = cache();
  std::unique_lock lk(c.mu);
  c.loaded = false;
  c.policy.clear();
}

}  // namespace session
