#pragma once
// The running SHA-256 of uploads in progress, kept between the requests of
// a resumed upload so the digest of the finished file is never computed by
// reading it all again after each part.
#include <sys/stat.h>

#include <optional>
#include <string>

#include "util/sha256_stream.hpp"

namespace files {

// The state recorded for `path` when it still describes the same file
// (device, inode, size and modification time as `st` of the open file);
// nullopt otherwise.
std::optional<util::Sha256Stream> takeUploadHash(const std::string& path, const struct stat& st);
// Records the hash of the whole file described by `st`.
void keepUploadHash(const std::string& path, const struct stat& st, const util::Sha256Stream& h);
void forgetUploadHash(const std::string& path);

}  // namespace files
