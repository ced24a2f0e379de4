#pragma once
// Opening a vetted path so that what is opened is what was vetted: the path
// is walked from the descriptor of the root it lies under and no symbolic
// link may appear on the way, so a link swapped in after the check (or a
// dangling one pointing outside) fails the open instead of leading out.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct Opened {
  int fd = -1;  // owned by the caller when >= 0
  int err = 0;  // errno of the failure
  // The failure means the path left its root or met a link: answer 403.
  bool escaped() const { return err == EXDEV || err == ELOOP; }
};

// Whether `path` is `root` or lies below it (both absolute; compared after
// cleaning, as text).
bool underRoot(std::string_view root, std::string_view path);

// Opens `resolved` (absolute, symlink-free, already checked against
// `roots`) with `flags` (O_CLOEXEC is added) and `mode`. A path under no
// root fails with EXDEV.
Opened openBeneath(const std::vector<std::string>& roots, const std::string& resolved, int flags, mode_t mode = 0);

// Closes a descriptor when it goes out of scope.
struct FdCloser {
  int fd = -1;
  FdCloser() = default;
  explicit FdCloser(int f) : fd(f) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser();
};

}  // namespace platform
