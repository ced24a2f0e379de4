/*
 * Keeps one record, the chosen agent public key and the time it was set, in memory and in a small
 * JSON file. The record is loaded on first use; reads then copy it under a shared lock, while a
 * change is validated, written to disk and only then put in memory.
 */
#include "identity/main_device.hpp"

#include <mutex>

#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/statepaths.hpp"
#include "util/store_file.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace identity {

bool validAgentPub(const std::string& text) {
  auto raw = util::base64Decode(text);
  // Encoding the bytes again and comparing rejects other spellings of the same key that the
  // decoder might tolerate, so equal keys are equal strings.
  return raw && raw->size() == 32 && util::base64Encode(*raw) == text;
}

std::string mainDevicePath() { return util::joinPath(util::baseStateDir(), "fleet_main_device.json"); }

mainDeviceRecord mainDeviceStore::get() const {
  std::shared_lock lk(mu_);
  return rec_;
}

util::Result<mainDeviceRecord> mainDeviceStore::set(const std::string& agentPub) {
  if (!agentPub.empty() && !validAgentPub(agentPub)) return util::fail(kInvalidAgentPub);
  mainDeviceRecord rec;
  if (!agentPub.empty()) {
    rec.AgentPub = agentPub;
    rec.Updated = util::rfc3339(util::now());
  }
  // Clearing writes an empty object instead of deleting the file; the loader reads that back as an
  // empty record.
  ordered_json doc = ordered_json::object();
  if (!rec.AgentPub.empty()) doc["agent_pub"] = rec.AgentPub;
  if (!rec.Updated.empty()) doc["updated"] = rec.Updated;
  if (auto s = util::ensureDir(util::dirName(path_), 0700); !s) return util::fail(s.error());
  if (auto s = util::writeFileAtomic(path_, util::jsonEncode(doc), 0600); !s) return util::fail(s.error());
  // Locked only now, so readers never wait on the disk.
  std::unique_lock lk(mu_);
  rec_ = rec;
  return rec;
}

std::unique_ptr<mainDeviceStore> loadMainDeviceStore(const std::string& path) {
  mainDeviceRecord rec;
  util::StoreSpec spec{"fleet main device", util::StoreShape::Object, 64u << 10};
  (void)util::loadJSONStore(path, spec, [&](const json& doc) {
    const json* pub = util::jfield(doc, "agent_pub");
    const json* upd = util::jfield(doc, "updated");
    // An absent or null key is the cleared state, not an error.
    if (!pub || pub->is_null()) return std::string();
    if (!pub->is_string() || !validAgentPub(pub->get<std::string>())) return std::string("not an agent public key");
    rec.AgentPub = pub->get<std::string>();
    if (upd && upd->is_string()) rec.Updated = upd->get<std::string>();
    return std::string();
  });
  return std::make_unique<mainDeviceStore>(path, rec);
}

mainDeviceStore& mainDevicePreference() {
  static std::once_flag once;
  static std::unique_ptr<mainDeviceStore> store;
  std::call_once(once, [] { store = loadMainDeviceStore(mainDevicePath()); });
  return *store;
}

}  // namespace identity
