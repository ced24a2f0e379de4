/*
 * Turns a shell name into an argument vector and resolves program names against a search path. The
 * shell choices rest on the same lookup, so a preferred shell is used only if an executable
 * regular file is found for it, and otherwise the choice falls through to the default shell. The
 * search path for a session is put together separately, from environment variables and the agent's
 * own location.
 */
#include "platform/shells_exec.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "util/env.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace platform {

namespace {
// The regular-file test matters because directories usually carry the execute bit too and would
// pass access() alone.
bool isExecutableFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}
}  // namespace

std::string findExecutable(std::string_view name, std::string_view path) {
  if (name.empty()) return "";
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    return isExecutableFile(p) ? p : "";
  }
  for (const auto& dir : util::split(path, ":")) {
    // An empty element would mean the current folder; it is never searched.
    if (dir.empty()) continue;
    // The first match in path order wins: for "/a:/b", "/a/name" is tried before "/b/name".
    std::string cand = dir + "/" + std::string(name);
    if (isExecutableFile(cand)) return cand;
  }
  return "";
}

std::string findExecutable(std::string_view name) { return findExecutable(name, env::get("PATH")); }

std::string sessionSearchPath() {
  // An empty PATH element means the current folder, which must never be
  // searched by accident.
  std::vector<std::string> parts;
  if (std::string p = env::get("PATH"); !p.empty()) parts.push_back(p);
  if (std::string exe = util::executablePath(); !exe.empty()) parts.push_back(util::dirName(exe));
  if (std::string a = env::get("APPDATA"); !a.empty()) parts.push_back(util::joinPath(a, "npm"));
  if (std::string l = env::get("LOCALAPPDATA"); !l.empty())
    parts.push_back(util::joinPath(util::joinPath(l, "agy"), "bin"));
  return util::join(parts, ":");
}

namespace {
std::vector<std::string> defaultShell() {
  // SHELL may be a bare name or a path; the lookup only proves that it resolves, and the value is
  // returned as SHELL spells it.
  if (std::string sh(util::trimSpace(env::get("SHELL"))); !sh.empty() && !findExecutable(sh).empty()) return {sh, "-i"};
  if (std::string bash = findExecutable("bash"); !bash.empty()) return {bash, "-i"};
  if (std::string sh = findExecutable("sh"); !sh.empty()) return {sh, "-i"};
  // Last resort, returned without a check so that callers always get a non-empty vector.
  return {"/bin/sh", "-i"};
}
}  // namespace

std::vector<std::string> shellCommand(std::string_view shell) {
  if (shell == "wsl" || shell == "bash" || shell == "linux") {
    if (std::string bash = findExecutable("bash"); !bash.empty()) return {bash, "-l"};
    return defaultShell();
  }
  if (shell == "pwsh" || shell == "powershell") {
    if (std::string pwsh = findExecutable("pwsh"); !pwsh.empty()) return {pwsh, "-NoLogo"};
    return defaultShell();
  }
  return defaultShell();
}

}  // namespace platform
