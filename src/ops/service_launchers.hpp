#pragma once
// The launcher scripts the root service starts as the signed-in user (one
// per process of the stack: the durable host, the front end, the mesh
// node). `agent service install` writes them beside the executable, owned
// by whoever installs (root) and writable by nobody else, so they pass the
// same checks the supervision pass makes before it runs them.
#include <string>

#include "util/result.hpp"

namespace ops {

// The script for one launcher name (kSessiondLauncher, kServeLauncher,
// kMeshLauncher) that runs `exe`. It points the agent at the owner token
// file beside the executable, carries the dev channel, and logs into the
// user's state folder.
std::string launcherText(const std::string& launcher, const std::string& exe);

// Writes the three launchers into the executable's folder (mode 0755,
// each replaced atomically, a symlink in its place included).
util::Status writeLaunchers(const std::string& exe);

}  // namespace ops
