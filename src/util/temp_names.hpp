#pragma once
// Names of the temporary files written beside a file before they are renamed
// over it, and the sweep of those an interrupted write (kill -9, power loss)
// left behind.
//
// A temporary's name must fit in one path element (255 bytes) however long
// the target's name is: the target's part of it is cut, at a character
// boundary, to make room for the prefix and the suffix.
#include <chrono>
#include <string>
#include <string_view>

namespace util {

inline constexpr size_t kNameMax = 255;

// prefix + base + suffix, with `base` cut so that the whole fits kNameMax.
std::string siblingTempName(std::string_view prefix, std::string_view base, std::string_view suffix);

// The atomic writer's temporary for a file named `base`:
// "<base>-XXXXXX.tmp" (the X's for mkstemps).
std::string atomicTempTemplate(std::string_view base);

// True when `name` is one of the atomic writer's temporaries: the pattern
// above with six letters or digits in place of the X's, for a file named
// `base` (any file when `base` is empty).
bool isAtomicTempName(std::string_view name, std::string_view base = {});

// Removes from `dir` the atomic writer's temporaries (for `base`, or of any
// file when it is empty) that are regular files of this user last modified
// more than `age` ago; a younger one may belong to a write in progress.
// Nothing else is touched. Returns how many were removed.
int sweepStaleTemps(const std::string& dir, std::string_view base = {},
                    std::chrono::seconds age = std::chrono::seconds(90));

}  // namespace util
