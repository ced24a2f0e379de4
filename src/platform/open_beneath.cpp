/*
 * Turns an absolute path into one relative to a root folder and lets the kernel keep the open
 * inside it. openBeneath picks the root with underRoot, opens it as an anchor and hands the
 * remaining path to openat2, or to walkNoFollow where that call is missing. Both report failure
 * through errno, which is copied into the result before the anchor is closed.
 */
#include "platform/open_beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "util/statepaths.hpp"
#include "util/strings.hpp"

namespace platform {

namespace {

// The element-by-element walk for kernels without openat2: every folder is
// opened with O_NOFOLLOW from the one before, so no link is followed.
int walkNoFollow(int rootFd, const std::string& rel, int flags, mode_t mode) {
  auto parts = util::split(rel, "/");
  int dir = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return -1;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& el = parts[i];
    if (el.empty() || el == ".") continue;
    // Refused even where it would stay below the root, as in "a/../b"; EXDEV makes escaped() true.
    if (el == "..") {
      ::close(dir);
      errno = EXDEV;
      return -1;
    }
    bool last = i + 1 == parts.size();
    int fl = last ? (flags | O_NOFOLLOW | O_CLOEXEC) : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int next = ::openat(dir, el.c_str(), fl, mode);
    // Kept because close may overwrite the errno of a failed openat.
    int e = errno;
    ::close(dir);
    if (next < 0) {
      errno = e;
      return -1;
    }
    dir = next;
  }
  return dir;
}

}  // namespace

bool underRoot(std::string_view root, std::string_view path) {
  if (root.empty() || path.empty() || root.front() != '/' || path.front() != '/') return false;
  std::string r = util::cleanPath(root), p = util::cleanPath(path);
  if (p == r) return true;
  if (r == "/") return true;
  // The slash test stops a sibling: for "/srv/a" and "/srv/ab" the first six characters agree, but
  // the next is "b".
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

FdCloser::~FdCloser() {
  if (fd >= 0) ::close(fd);
}

Opened openBeneath(const std::vector<std::string>& roots, const std::string& resolved, int flags, mode_t mode) {
  Opened out;
  // The longest root that holds the path: its descriptor is the anchor.
  const std::string* root = nullptr;
  for (auto& r : roots)
    if (underRoot(r, resolved) && (!root || r.size() > root->size())) root = &r;
  if (!root) {
    out.err = EXDEV;
    return out;
  }
  // For root "/srv/a", "/srv/a/x/y" becomes "x/y" and the root itself ".". RESOLVE_BENEATH refuses
  // an absolute path, so leading slashes must go.
  std::string_view rest = resolved.size() > root->size() ? std::string_view(resolved).substr(root->size()) : ".";
  while (rest.size() > 1 && rest.front() == '/') rest.remove_prefix(1);
  const std::string rel(rest.empty() ? std::string_view(".") : rest);
  int rootFd = ::open(root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) {
    out.err = errno;
    return out;
  }
  FdCloser rc(rootFd);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do fd = ::syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof how);
  while (fd < 0 && errno == EINTR);
  // Other errors stand, so a path the kernel refused is not tried again by the walk.
  if (fd < 0 && errno == ENOSYS) fd = walkNoFollow(rootFd, rel, flags, mode);
  if (fd < 0) {
    out.err = errno;
    return out;
  }
  out.fd = static_cast<int>(fd);
  return out;
}

}  // namespace platform
