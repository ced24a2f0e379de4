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
// The same write in steps, for several files whose flushes should overlap:
// `write` leaves the contents in a flushed temporary file beside `path`,
// `commit` renames it into place (the folder is not flushed: syncFolder, once
// for all the files committed in it, makes the renames durable). A file
// destroyed without a commit removes its temporary file. `flush` false
// leaves the contents to the kernel's own writeback: only for a file its
// reader checks whole (sizes, checksums) and can do without.
class StagedFile {
 public:
  static Result<StagedFile> write(const std::string& path, std::string_view data, mode_t mode = 0600,
                                  bool flush = true);
  StagedFile(StagedFile&& o) noexcept : path_(std::move(o.path_)), tmp_(std::move(o.tmp_)) { o.tmp_.clear(); }
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();
  Status commit();
  const std::string& path() const { return path_; }

 private:
  StagedFile(std::string path, std::string tmp) : path_(std::move(path)), tmp_(std::move(tmp)) {}
  std::string path_, tmp_;  // tmp_ empty once committed
};
// Flushes a folder's entries (its renames) to the disk; errors are ignored,
// as some file systems cannot sync a folder.
void syncFolder(const std::string& dir);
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
