/*
 * Builds one small shell script for each process of the stack and writes it beside the executable.
 * The launcher's name picks the role word, which serves both as the agent's argument and as the
 * name of its log file.
 */
#include "ops/service_launchers.hpp"

#include "ops/service_guard.hpp"
#include "util/channel.hpp"
#include "util/files.hpp"

namespace ops {
namespace {

// One word for /bin/sh: single-quoted, a quote inside written '\''.
std::string shQuote(const std::string& s) {
  std::string out = "'";
  // The input it's becomes 'it'\''s': the quoting closes, an escaped quote follows, and the
  // quoting opens again.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string launcherText(const std::string& launcher, const std::string& exe) {
  std::string role, what, args;
  if (launcher == kSessiondLauncher) {
    role = "sessiond", what = "the durable session host";
  } else if (launcher == kServeLauncher) {
    role = "serve", what = "the front end (it forwards to the durable host)";
  } else {
    role = "mesh-serve", what = "the mesh node on the host's overlay address", args = " -";
  }
  const std::string dir = util::dirName(exe);
  const std::string stateName = util::isDevChannel() ? "tarvik-dev" : "tarvik";
  std::string t = "#!/bin/sh\n";
  t += "# Written by `agent service install`; the service runs it as the signed-in user\n";
  t += "# to start " + what + ". The next install rewrites it.\n";
  t += "export QUORVEL_BETA_TOKEN_FILE=" + shQuote(util::joinPath(dir, ".token")) + "\n";
  if (util::isDevChannel()) t += "export TARVIK_CHANNEL=dev\n";
  // The variables are left for the shell to expand at run time, so the folder is that of the user
  // who runs the script, not of the installer.
  t += "state=\"${XDG_STATE_HOME:-$HOME/.local/state}/" + stateName + "\"\n";
  t += "mkdir -p \"$state\" && chmod 700 \"$state\" || exit 1\n";
  // exec replaces the shell, so the agent keeps the script's process id.
  t += "exec " + shQuote(exe) + " " + role + args + " >>\"$state/" + role + ".log\" 2>&1\n";
  return t;
}

util::Status writeLaunchers(const std::string& exe) {
  const std::string dir = util::dirName(exe);
  for (const char* l : {kSessiondLauncher, kServeLauncher, kMeshLauncher}) {
    std::string path = util::joinPath(dir, l), text = launcherText(l, exe);
    if (auto s = util::writeFileAtomic(path, text, 0755); !s) return util::fail("write " + path + ": " + s.error());
  }
  return {};
}

}  // namespace ops
