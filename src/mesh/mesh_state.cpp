/*
 * Reads and writes the two JSON files that tie a node to its tenant and control server. The node
 * state is wrapped twice, as JSON inside base64 inside JSON; writeMeshState builds it, and the
 * readers undo it through readState and then currentProfile. The pairing file is a flat object of
 * texts that supplies the expected tenant and the control URL when the environment does not.
 * checkMeshTenant brings both files together by comparing the tenant saved in the state with the
 * expected one.
 */
#include "mesh/mesh_state.hpp"

#include <cerrno>
#include <cstring>

#include "mesh/coordination.hpp"
#include "mesh/mesh.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/store_file.hpp"
#include "util/strings.hpp"

namespace mesh {
namespace {
constexpr const char* kProfileKey = "profile-current";

util::Result<json> readState(const std::string& dir) {
  std::string path = util::joinPath(dir, kMeshStateFile);
  json state;
  util::StoreSpec spec{"mesh state", util::StoreShape::Object, 8u << 20};
  // The callback only copies the document out and returns an empty text, meaning no objection; the
  // checks on its members come later, in currentProfile.
  auto load = util::loadJSONStore(path, spec, [&](const json& doc) {
    state = doc;
    return std::string();
  });
  if (load == util::StoreLoad::Missing) return util::fail(path + ": " + std::strerror(ENOENT));
  if (load == util::StoreLoad::Damaged) return util::fail("decode state: the file was damaged and is set aside");
  return state;
}

// Follows two steps: "_current-profile" decodes to a member name, and that member decodes to the
// profile's JSON text. A missing member, a value that is not a string and bad base64 all end in an
// error.
util::Result<json> currentProfile(const json& state) {
  std::string key;
  const json* cur = util::jfield(state, "_current-profile");
  std::optional<std::string> raw;
  if (cur && cur->is_string()) raw = util::base64Decode(cur->get<std::string>());
  if (raw) key = std::string(util::trimSpace(*raw));
  if (key.empty()) return util::fail("decode current profile");
  const json* prof = state.contains(key) ? &state.at(key) : nullptr;
  std::optional<std::string> text;
  if (prof && prof->is_string()) text = util::base64Decode(prof->get<std::string>());
  if (!text) return util::fail("decode profile " + util::goQuote(key) + ": illegal base64 data");
  auto doc = util::jsonDecodeFirst(*text);
  if (!doc) return util::fail("decode profile " + util::goQuote(key) + " JSON: " + doc.error());
  return std::move(*doc);
}
}  // namespace

util::Status writeMeshState(const std::string& dir, const std::string& loginName, const std::string& nodeIP) {
  json profile = {{"Config", {{"UserProfile", {{"LoginName", loginName}}}}}, {"NodeIP", nodeIP}};
  // The pointer holds "profile-current" in base64, while the member it names uses the plain text
  // as its key; currentProfile depends on that difference.
  json state = {{"_current-profile", util::base64Encode(kProfileKey)},
                {kProfileKey, util::base64Encode(util::jsonEncode(profile))}};
  // The folder must exist before the atomic write, and only its owner may enter it.
  if (auto s = util::ensureDir(dir, 0700); !s) return s;
  return util::writeFileAtomic(util::joinPath(dir, kMeshStateFile), util::jsonEncode(state), 0600);
}

// Every failure collapses to "", which is no overlay address, so the loopback node then goes on to
// log in with its key.
std::string persistedMeshIP(const std::string& dir) {
  auto st = readState(dir);
  if (!st) return "";
  auto p = currentProfile(*st);
  if (!p || !p->is_object()) return "";
  const json* ip = util::jfield(*p, "NodeIP");
  return ip && ip->is_string() ? ip->get<std::string>() : "";
}

util::Result<std::string> persistedMeshTenant(const std::string& dir) {
  auto st = readState(dir);
  if (!st) return util::fail(st.error());
  auto p = currentProfile(*st);
  if (!p) return util::fail(p.error());
  std::string login;
  // Each level is checked before it is indexed; whatever is absent or of another type leaves login
  // empty and ends in the "no tenant" error.
  if (p->is_object() && p->contains("Config") && (*p)["Config"].is_object() && (*p)["Config"].contains("UserProfile")) {
    const json& up = (*p)["Config"]["UserProfile"];
    if (up.is_object() && up.contains("LoginName") && up["LoginName"].is_string())
      login = std::string(util::trimSpace(up["LoginName"].get<std::string>()));
  }
  if (login.empty()) return util::fail("profile " + util::goQuote(kProfileKey) + " has no tenant");
  return login;
}

std::string expectedMeshTenant() {
  if (std::string v(util::trimSpace(env::get("QUORVEL_BETA_EXPECTED_MESH_TENANT"))); !v.empty()) return v;
  auto meta = loadPairingMetadata();
  if (!meta) return "";
  auto it = meta->find("tenant");
  return it == meta->end() ? "" : std::string(util::trimSpace(it->second));
}

util::Status checkMeshTenant(const std::string& dir) {
  std::string want = expectedMeshTenant();
  // A node without saved state passes even when a tenant is expected, since it has no login to
  // compare yet.
  if (want.empty() || stateEmpty(dir)) return {};
  auto have = persistedMeshTenant(dir);
  // State that exists but cannot be read is an error, not a pass: a damaged file must not get
  // round the comparison.
  if (!have) return util::fail("tenant guard could not inspect state: " + have.error());
  if (*have != want)
    return util::fail("tenant guard mismatch: state=" + util::goQuote(*have) + " expected=" + util::goQuote(want));
  return {};
}

void savePairing(const std::string& control, const std::string& tenant) {
  ordered_json j;
  j["control_url"] = control;
  // A blank tenant is left out altogether. With no environment override, expectedMeshTenant then
  // gives "" and the tenant check passes.
  if (!util::trimSpace(tenant).empty()) j["tenant"] = std::string(util::trimSpace(tenant));
  std::string path = pairingFile();
  (void)loadPairingMetadata();  // a damaged file is set aside before it is replaced
  // Returns nothing, so a caller does not learn that the folder or file could not be written.
  if (!util::ensureDir(util::dirName(path), 0700)) return;
  (void)util::writeFileAtomic(path, util::jsonEncode(j), 0600);
}

std::optional<std::map<std::string, std::string>> loadPairingMetadata() {
  std::map<std::string, std::string> out;
  util::StoreSpec spec{"pairing", util::StoreShape::Object, 1u << 20};
  auto load = util::loadJSONStore(pairingFile(), spec, [&](const json& doc) {
    for (auto& [k, v] : doc.items()) {
      // One member that is not a string rejects the whole document, so {"tenant": 5} also loses a
      // good "control_url".
      if (!v.is_string()) return std::string("a value that is not a text");
      out[k] = v.get<std::string>();
    }
    return std::string();
  });
  // Entries copied before a rejection are dropped with the local map, so callers never see half a
  // file.
  if (load != util::StoreLoad::Loaded) return std::nullopt;
  return out;
}

std::string controlURL() {
  if (std::string v = env::get("QUORVEL_CONTROL"); !v.empty()) return v;
  if (auto meta = loadPairingMetadata()) {
    auto it = meta->find("control_url");
    // An empty "control_url" counts as absent and falls through to the pairing server.
    if (it != meta->end() && !it->second.empty()) return it->second;
  }
  // Not paired yet: the coordination server the user named for pairing.
  return brokerURL(std::nullopt);
}

}  // namespace mesh
