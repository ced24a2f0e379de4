#include "platform/free_memory.hpp"

#include <malloc.h>

#include <mutex>

namespace platform {

namespace {
// An arena's free end beyond this goes back when a large piece is freed.
constexpr int kTrimThreshold = 128 << 10;
// Pieces from this size up are mapped on their own and unmapped when freed.
// Fixing the trim threshold fixes this one too (it no longer follows the
// blocks freed): smaller ones come from the arenas and are used again
// without faulting their pages in anew (a document, a file's buffer).
constexpr int kMmapThreshold = 4 << 20;
}  // namespace

void keepLittleFreeMemory() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  });
}

void releaseFreeMemory() { ::malloc_trim(0); }

}  // namespace platform
