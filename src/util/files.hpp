#pragma once
// State files: atomic writes (temporary file in the same folder, mode, fsync,
// rename), folders created with a mode, capped reads.
#include <sys/types.h>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace util {

// Writes `data` to `path` atomically with `mode` through "<base>-*.tmp" in the
// same folder (created 0700 when missing; see temp_names.hpp for the name),
// fsynced before the rename; on any failure the temporary file is removed and
// the old file stays.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);
// mkdir -p with `mode` for every folder it creates.
Status ensureDir(const std::string& path, mode_t mode = 0700);
// Reads a whole file; fails when it is larger than `cap` bytes.
Result<std::string> readFile(const std::string& path, size_t cap = 64u << 20);
bool fileExists(const std::string& path);
std::string dirName(std::string_view path);   // like Go's filepath.Dir
std::string baseName(std::string_view path);  // like Go's filepath.Base
std::string joinPath(std::string_view a, std::string_view b);
// The running executable's path and folder.
std::string executablePath();
std::string executableDir();

}  // namespace util
