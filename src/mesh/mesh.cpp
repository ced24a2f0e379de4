/*
 * Derives the node's name and the paths of its state, pairing and key files from environment
 * variables, the base state directory and the host name. Unless a variable pins the folder, the
 * name decides it: nodeHostname picks the name and stateDir turns it into the folder that holds
 * the state file, so a node under another name starts without its saved login. That is why the
 * name is chosen partly by looking at which folders on disk already hold state. Nothing is cached
 * here, so a changed variable counts from the next call.
 */
#include "mesh/mesh.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "util/channel.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"

namespace mesh {
namespace {
constexpr const char* kLegacyNode = "quorvel-agent-beta";

bool isDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

std::string sanitizeNodeLabel(std::string_view s) {
  std::string in = util::toLower(util::trimSpace(s));
  std::string out;
  for (char c : in)
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out += c;
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

bool stateEmpty(const std::string& dir) {
  struct stat st;
  std::string f = util::joinPath(dir, kMeshStateFile);
  // Any stat failure counts as empty, not just a missing file.
  if (::stat(f.c_str(), &st) != 0) return true;
  return st.st_size < 64;
}

std::string machineNodeName(std::string_view hostName, bool pinned, const std::string& baseDir) {
  std::string h = util::toLower(util::trimSpace(hostName));
  // "pc1.lan" becomes "pc1"; a leading dot is no cut point, so ".lan" goes on whole and ends up as
  // the label "lan".
  if (size_t dot = h.find('.'); dot != std::string::npos && dot > 0) h.resize(dot);
  std::string label = sanitizeNodeLabel(h);
  if (label.empty()) return "";
  std::string preferred = "tarvik-" + label;
  if (pinned || baseDir.empty()) return preferred;
  std::string prefDir = "beta-mesh-" + preferred;
  if (!stateEmpty(util::joinPath(baseDir, prefDir))) return preferred;
  DIR* d = ::opendir(baseDir.c_str());
  if (!d) return preferred;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  // Sorted because a later folder wins below only when strictly newer: on equal times the first
  // name in order is kept, whatever order readdir gave.
  std::sort(names.begin(), names.end());
  std::string best;
  struct timespec bestT {};
  for (const auto& n : names) {
    // Only longer names pass; the folder named exactly prefDir was already found empty above.
    if (n.size() <= prefDir.size() || n.compare(0, prefDir.size(), prefDir) != 0) continue;
    std::string dir = util::joinPath(baseDir, n);
    if (!isDir(dir) || stateEmpty(dir)) continue;
    struct stat st;
    std::string f = util::joinPath(dir, kMeshStateFile);
    if (::stat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto t = st.st_mtim;
    if (best.empty() || t.tv_sec > bestT.tv_sec || (t.tv_sec == bestT.tv_sec && t.tv_nsec > bestT.tv_nsec)) {
      best = n;
      bestT = t;
    }
  }
  if (best.empty()) return preferred;
  // Without "beta-mesh-" this is a node name again, and stateDir adds the prefix back to reach the
  // same folder.
  return best.substr(std::string("beta-mesh-").size());
}

bool pinnedMeshDir() { return !util::trimSpace(env::get("QUORVEL_BETA_MESH_DIR")).empty(); }

std::string nodeHostname() {
  if (std::string v(util::trimSpace(env::get("QUORVEL_BETA_NODE_HOSTNAME"))); !v.empty()) return std::string(v);
  std::string base = util::baseStateDir();
  struct stat st;
  std::string legacy = util::joinPath(util::joinPath(base, std::string("beta-mesh-") + kLegacyNode), kMeshStateFile);
  // The legacy name is returned without the channel suffix, so that stateDir leads to the folder
  // just found.
  if (::stat(legacy.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return kLegacyNode;
  char host[HOST_NAME_MAX + 1] = {0};
  // The last byte stays zero, so a name that fills the buffer is still terminated.
  if (::gethostname(host, sizeof host - 1) == 0) {
    std::string n = machineNodeName(host, pinnedMeshDir(), base);
    if (!n.empty()) return util::channelNodeName(n);
  }
  return util::channelNodeName(kLegacyNode);
}

std::string stateDir(std::string_view nodeName) {
  if (std::string v = env::get("QUORVEL_BETA_MESH_DIR"); !util::trimSpace(v).empty()) return v;
  return util::joinPath(util::baseStateDir(), "beta-mesh-" + std::string(nodeName));
}

std::string pairingFile() {
  if (std::string v = env::get("QUORVEL_BETA_PAIRING_DIR"); !v.empty()) return util::joinPath(v, "agent_pairing.json");
  return util::joinPath(util::baseStateDir(), "agent_pairing.json");
}

std::string agentKeyPath() {
  if (std::string v = env::get("QUORVEL_BETA_AGENT_KEY"); !v.empty()) return v;
  return util::joinPath(util::baseStateDir(), "agent_ed25519");
}

}  // namespace mesh
