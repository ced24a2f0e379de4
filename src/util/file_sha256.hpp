#pragma once
// The SHA-256 of a whole file, streamed.
#include <string>

#include "util/result.hpp"

namespace util {

// Opens `path` read-only and returns the 64-character lower-case hex digest
// of its content; the open or read error otherwise.
Result<std::string> fileSHA256(const std::string& path);
// The same for an open descriptor, read from offset 0 (the offset of `fd`
// is not used).
Result<std::string> fdSHA256(int fd);

}  // namespace util
