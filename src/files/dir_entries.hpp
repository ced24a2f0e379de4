#pragma once
// Reading a folder's names from an open descriptor, in byte order.
#include <string>
#include <vector>

#include "util/result.hpp"

namespace files {

// The names in the folder open at `dirFd` (not "." or ".."), sorted by
// their bytes. `dirFd` stays the caller's.
util::Result<std::vector<std::string>> readDirNames(int dirFd);

}  // namespace files
