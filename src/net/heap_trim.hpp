#pragma once
// Hands the free memory the allocator keeps back to the kernel once a burst
// of churn has settled. A flood of console output allocates and frees
// chunks, lines and blocks on every loop's arena; what is freed between the
// allocations that stay (scrollback, compressed history) cannot shrink an
// arena, so it stayed resident after the flood was over. A quarter second
// of quiet after enough churn, a worker trims every arena once; the wait is
// a timer on the process's loops.
#include <cstddef>

namespace net {

// Notes `bytes` of allocation churn (output taken in and dropped). Cheap:
// a counter, and at most one trim waiting or under way at a time.
void noteHeapChurn(size_t bytes);

}  // namespace net
