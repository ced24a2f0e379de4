#pragma once
// Where the agent keeps its files between runs: one base state directory per
// channel. Every stored file is placed relative to `baseStateDir` unless a
// setting of its owner points elsewhere.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace util {

// The base state directory, computed anew on every call (never created here):
//   $XDG_STATE_HOME/tarvik            (dev: tarvik-dev)
//   ~/.local/state/tarvik             (dev: tarvik-dev)
//   <executable folder>/tarvik-state  (dev: tarvik-dev-state)
//   tarvik-state                      (dev: tarvik-dev-state), relative
std::string baseStateDir();

// Makes `dir` (with missing parents) owner-only, 0700, and tightens it to
// 0700 when it exists with more permissions and belongs to this user: the
// state folder holds tokens and keys, whichever command made it first.
Status ensurePrivateDir(const std::string& dir);
// Drops the group and other permissions of the regular files directly in
// `dir` that belong to this user (files an older build left readable).
void tightenFileModes(const std::string& dir);

// The last element of a path written with "/" or "\" separators ("" for a
// path of only separators or white space).
std::string portableBase(std::string_view path);

// Lexical clean of a "/" path: no doubled separators, no "." elements, ".."
// resolved where possible, no trailing separator ("." for an empty path).
std::string cleanPath(std::string_view path);

// The user's home folder ($HOME); "" when unknown.
std::string homeDir();

}  // namespace util
