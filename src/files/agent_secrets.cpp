/*
 * Builds the list of paths that must not be handed out and tests resolved paths against it. Each
 * call gathers the names afresh from the environment, the state folders and the registered extra
 * source, then passes them through a cache that resolves them. Callers fetch the list once and
 * give it to isAgentSecret with a path that is already resolved.
 */
#include "files/agent_secrets.hpp"

#include <mutex>

#include "files/path_cache.hpp"
#include "files/roots.hpp"
#include "mesh/mesh.hpp"
#include "session/persist.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"

namespace files {

namespace {

std::mutex gExtraMu;
std::function<std::vector<std::string>()> gExtra;

// Drops blank values, so an unset variable adds no entry.
void addTrimmed(std::vector<std::string>& out, std::string_view raw) {
  std::string v(util::trimSpace(raw));
  if (!v.empty()) out.push_back(std::move(v));
}

// Where the agent's secrets may be, as the settings name them.
std::vector<std::string> agentSecretsAsNamed() {
  std::vector<std::string> raw;
  // The state folders of both channels in every place they may live: a
  // process of one channel must not hand out the other's either.
  for (const char* name : {"tarvik", "tarvik-dev"}) {
    if (std::string x = env::get("XDG_STATE_HOME"); !x.empty()) raw.push_back(util::joinPath(x, name));
    if (std::string h = util::homeDir(); !h.empty())
      raw.push_back(util::joinPath(h, std::string(".local/state/") + name));
  }
  raw.push_back(util::baseStateDir());
  std::string exeDir = util::executableDir();
  if (!exeDir.empty()) {
    for (const char* name : {"tarvik-state", "tarvik-dev-state", ".token", "token", "lan_cert.pem", "lan_key.pem"})
      raw.push_back(util::joinPath(exeDir, name));
  }
  addTrimmed(raw, env::get("QUORVEL_BETA_TOKEN_FILE"));
  std::string key = mesh::agentKeyPath();
  raw.push_back(key);
  raw.push_back(key + ".lock");
  if (std::string lan(util::trimSpace(env::get("QUORVEL_BETA_LAN_DIR"))); !lan.empty()) {
    for (const char* name : {"lan_cert.pem", "lan_key.pem", "lan_cert.lock"}) raw.push_back(util::joinPath(lan, name));
  }
  addTrimmed(raw, env::get("QUORVEL_BETA_MESH_DIR"));
  raw.push_back(mesh::pairingFile());
  raw.push_back(session::sessionStateDir());
  std::function<std::vector<std::string>()> extra;
  {
    std::lock_guard lk(gExtraMu);
    // Copied under the lock but called after it is released, so a source that is slow or takes
    // locks of its own does not run under gExtraMu.
    extra = gExtra;
  }
  if (extra)
    for (auto& p : extra()) addTrimmed(raw, p);
  return raw;
}

std::vector<std::string> resolveSecrets(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  out.reserve(raw.size());
  for (auto& p : raw) {
    std::string r = resolveAsFarAsExists(p);
    // The root folder is left out because a folder covers everything below it: a single "/" would
    // make every path a secret.
    if (!r.empty() && r != "/") out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

std::vector<std::string> agentSecretPaths() {
  // Never deleted, so it outlives static destruction.
  static auto* cache = new ResolvedPaths(resolveSecrets);  // workers may use it at exit
  return cache->get(agentSecretsAsNamed());
}

bool isAgentSecret(const std::vector<std::string>& secrets, std::string_view resolved) {
  for (auto& s : secrets)
    if (underRoot(s, resolved)) return true;
  return false;
}

void setExtraSecretPaths(std::function<std::vector<std::string>()> source) {
  std::lock_guard lk(gExtraMu);
  gExtra = std::move(source);
}

}  // namespace files
