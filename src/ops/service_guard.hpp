#pragma once
// The root service runs what lies in the agent folder. Whoever can change
// one of those files, or swap the folder or one above it, could have root
// run their program: so the service refuses to act unless the executable,
// the launchers, the agent folder and every folder above it are real files
// and folders (no symlinks), owned by root, and neither group- nor
// other-writable.
#include <sys/types.h>

#include <string>
#include <vector>

namespace ops {

// The launchers, in the order the service starts them.
inline constexpr const char* kSessiondLauncher = "run_sessiond.sh";
inline constexpr const char* kServeLauncher = "run_serve_proxy.sh";
inline constexpr const char* kMeshLauncher = "run_mesh_proxy.sh";

struct UnsafePath {
  std::string path;
  std::string why;  // "is writable by non-admins", "is a symlink", "is not owned by root"
  bool found() const { return !path.empty(); }
};

// The first unsafe item among `exe`, the launchers in `agentDir` (a missing
// launcher is passed over), `agentDir` and its parents up to and including
// `top`. `owner` is the required owner (root for the service).
UnsafePath unsafeServicePath(const std::string& exe, const std::string& agentDir, uid_t owner = 0,
                             const std::string& top = "/");

}  // namespace ops
