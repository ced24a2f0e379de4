/*
 * Checks paths in a fixed order, the executable, the launchers, then the folder chain upwards, and
 * returns the first fault found. An empty result means that none of the checks objected.
 */
#include "ops/service_guard.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "util/files.hpp"
#include "util/statepaths.hpp"

namespace ops {
namespace {

// nullopt: nothing wrong (or, when `mayBeMissing`, not there at all).
UnsafePath check(const std::string& path, uid_t owner, bool mayBeMissing) {
  // lstat looks at the link itself; stat would follow it and the symlink test could not match.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (mayBeMissing && errno == ENOENT) return {};
    return {path, "cannot be examined"};
  }
  if (S_ISLNK(st.st_mode)) return {path, "is a symlink"};
  if (st.st_uid != owner) return {path, owner == 0 ? "is not owned by root" : "is not owned by the service user"};
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return {path, "is writable by non-admins"};
  return {};
}

}  // namespace

UnsafePath unsafeServicePath(const std::string& exe, const std::string& agentDir, uid_t owner, const std::string& top) {
  if (auto u = check(exe, owner, false); u.found()) return u;
  for (const char* l : {kSessiondLauncher, kServeLauncher, kMeshLauncher})
    if (auto u = check(util::joinPath(agentDir, l), owner, true); u.found()) return u;
  std::string dir = util::cleanPath(agentDir);
  std::string stop = util::cleanPath(top);
  // For /opt/a with top "/" this checks /opt/a, /opt and /; the check comes before the break, so
  // the last folder is included.
  for (;;) {
    if (auto u = check(dir, owner, false); u.found()) return u;
    if (dir == stop || dir == "/" || dir == ".") break;
    dir = util::dirName(dir);
  }
  return {};
}

}  // namespace ops
