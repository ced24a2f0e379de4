#include "api/mesh/main_device.hpp"

#include <mutex>

#include "api/audit.hpp"
#include "api/auth.hpp"
#include "api/server_errors.hpp"
#include "mesh/agent_key.hpp"
#include "net/reply.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/statepaths.hpp"
#include "util/store_file.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace api {

namespace {
constexpr const char* kInvalidAgentPub = "invalid agent public key";
}  // namespace

bool validAgentPub(const std::string& text) {
  auto raw = util::base64Decode(text);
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
  ordered_json doc = ordered_json::object();
  if (!rec.AgentPub.empty()) doc["agent_pub"] = rec.AgentPub;
  if (!rec.Updated.empty()) doc["updated"] = rec.Updated;
  if (auto s = util::ensureDir(util::dirName(path_), 0700); !s) return util::fail(s.error());
  if (auto s = util::writeFileAtomic(path_, util::jsonEncode(doc), 0600); !s) return util::fail(s.error());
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

json mainDeviceView(const mainDeviceStore& s) {
  auto rec = s.get();
  return json{{"agent_pub", rec.AgentPub.empty() ? mesh::agentPubB64() : rec.AgentPub},
              {"configured", !rec.AgentPub.empty()},
              {"updated", rec.Updated}};
}

void handleFleetMainDeviceStore(mainDeviceStore& s, net::ResponseWriter& w, net::Request& r) {
  if (r.method == "GET") return net::writeJSON(w, mainDeviceView(s));
  if (r.method != "POST") {
    w.header().set("Allow", "GET, POST");
    return net::httpError(w, "method", 405);
  }
  if (!callerMayAdminDevices(r)) return net::httpError(w, "device admin not permitted for main device", 403);
  auto body = r.readBody(2048);
  std::optional<json> doc;
  if (body) doc = util::jsonDecodeFirst(*body).value_or(json());
  if (!doc || !doc->is_object()) return net::httpError(w, "bad request", 400);
  const json* pub = util::jfield(*doc, "agent_pub");
  if (pub && !pub->is_string() && !pub->is_null()) return net::httpError(w, "bad request", 400);
  const std::string agentPub = pub && pub->is_string() ? pub->get<std::string>() : "";
  // A key the client got wrong is its fault; any other failure is the
  // server's own files.
  if (!agentPub.empty() && !validAgentPub(agentPub)) return net::httpError(w, kInvalidAgentPub, 400);
  auto rec = s.set(agentPub);
  if (!rec) return writeServerFailure(w, "fleet main device", rec.error());
  audit("fleet.main_device", rec->AgentPub, clientIP(r));
  net::writeJSON(w, mainDeviceView(s));
}

void handleFleetMainDevice(net::ResponseWriter& w, net::Request& r) {
  handleFleetMainDeviceStore(mainDevicePreference(), w, r);
}

}  // namespace api
