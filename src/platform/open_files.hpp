#pragma once
// The process's limit on open descriptors. Serving roles raise the soft
// limit to the hard one at start, so thousands of idle connections fit.
#include <cstddef>

namespace platform {

// Raises the soft RLIMIT_NOFILE to the hard limit; the soft limit in force
// afterwards (unchanged when raising failed).
size_t raiseOpenFileLimit();

}  // namespace platform
