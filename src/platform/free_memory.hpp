#pragma once
// How much free memory the process's allocator keeps, and giving it back.
// A host takes output in floods: the pieces it reads, joins and parses are
// allocated and freed by the megabyte on every loop's thread, and glibc's
// allocator keeps what is freed at the end of each thread's arena up to a
// threshold it raises itself after each large block it hands back (to
// megabytes), and a trim of the arenas leaves those ends alone. A host
// fixes the thresholds once, low, so an arena's free end goes back as it
// forms.
namespace platform {

// Fixes the allocator's thresholds for a long-running host (once; later
// calls do nothing).
void keepLittleFreeMemory();

// Gives the whole free pages inside every arena back to the kernel. Takes
// a few milliseconds with a large heap: not on a thread that answers keys.
void releaseFreeMemory();

}  // namespace platform
