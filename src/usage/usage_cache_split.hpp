#pragma once
// The top level of the saved usage cache, walked without building a
// document of it: a document of the whole file would touch several times its
// size in fresh memory at start, where each page costs a fault. Its records
// are then parsed one at a time (usage_cache_seed.cpp), which also checks
// everything the walk hands out.
#include <cstddef>
#include <string_view>

namespace usage {

// One member of the top-level object: its name and its value, each as its
// JSON text (views into the walked bytes; the name with its quotes, still
// escaped), and whether the value is an object (a record). Neither is
// checked beyond its extent: the caller parses both.
using CacheMemberFn = void (*)(void* ctx, std::string_view name, std::string_view text, bool record);

// Built for the processor's fast kernel: the caller checks that it runs
// here (else it parses the file whole). Walks `bytes` (readable up to
// `padded` bytes, at least 64 more) as one JSON object, handing each member
// to `each`. False when the bytes are not one object with nothing after it.
bool splitCacheMembers(std::string_view bytes, size_t padded, CacheMemberFn each, void* ctx);

}  // namespace usage
