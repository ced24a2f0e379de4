/*
 * Recognises state files in two independent ways: by where the path lies under the base state
 * folder, and by an extended attribute on the file itself. The attribute is tested for presence
 * only; its value is not read.
 */
#include "util/state_mark.hpp"

#include <sys/xattr.h>

#include "util/statepaths.hpp"

namespace util {

namespace {

constexpr const char* kMark = "user.tarvik.state";

}  // namespace

bool inAgentStateDir(std::string_view path) {
  if (!path.starts_with("/")) return false;
  std::string base = cleanPath(baseStateDir());
  if (!base.starts_with("/") || base == "/") return false;
  std::string p = cleanPath(path);
  // Requiring the slash keeps siblings out: with base /s/tarvik, the path /s/tarvik-dev/x shares
  // the prefix but has '-' at that position.
  return p.size() > base.size() && p.starts_with(base) && p[base.size()] == '/';
}

void markAgentState(int fd) { (void)::fsetxattr(fd, kMark, "1", 1, 0); }

bool hasAgentStateMark(int fd) { return ::fgetxattr(fd, kMark, nullptr, 0) >= 0; }

bool hasAgentStateMark(const std::string& path) { return ::lgetxattr(path.c_str(), kMark, nullptr, 0) >= 0; }

}  // namespace util
