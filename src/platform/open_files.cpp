/*
 * Lifts the soft descriptor limit to the hard one, giving 0 when it cannot be read and the largest
 * size_t when unlimited.
 */
#include "platform/open_files.hpp"

#include <sys/resource.h>

namespace platform {

size_t raiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur == RLIM_INFINITY ? size_t(-1) : static_cast<size_t>(rl.rlim_cur);
}

}  // namespace platform
