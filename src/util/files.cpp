/*
 * Writes files by staging them beside their target and renaming them into place, and supplies the
 * path helpers this rests on. A write creates the folder, fills a temporary file, optionally
 * flushes it and hands its name to a StagedFile, whose commit renames it. An empty tmp_ means
 * there is nothing left to rename or remove. writeFileAtomic runs all the steps for one file and
 * then syncs the folder.
 */
#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <climits>
#include <cstdlib>

#include "util/state_mark.hpp"
#include "util/temp_names.hpp"

namespace util {

// Recurses to the parent before creating the folder itself. "/a/b" checks "/a" first, and the
// recursion ends at a folder that exists or at a path that is its own parent, such as "/" or ".".
// Folders already present keep their mode.
Status ensureDir(const std::string& path, mode_t mode) {
  if (path.empty()) return fail("empty path");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(path + ": not a directory");
  }
  std::string parent = dirName(path);
  if (parent != path) {
    if (auto s = ensureDir(parent, mode); !s) return s;
  }
  // EEXIST counts as success, since another process or thread may create the folder between the
  // stat and this call.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail("mkdir " + path + ": " + std::strerror(errno));
  return {};
}

Result<StagedFile> StagedFile::write(const std::string& path, std::string_view data, mode_t mode, bool flush) {
  std::string dir = dirName(path);
  if (auto s = ensureDir(dir, 0700); !s) return std::unexpected(s.error());
  // "<base>-<random>.tmp": never matches the ".json"/".jsonl" patterns that
  // readers of a state folder look for; a long base is cut so the name fits.
  std::string tmpl = joinPath(dir, atomicTempTemplate(baseName(path)));
  // The 4 is the length of the ".tmp" suffix. The call writes the random part into tmpl itself, so
  // from here on tmpl is the real file name.
  int fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
  if (fd < 0) return fail("create temp for " + path + ": " + std::strerror(errno));
  auto cleanup = [&](const std::string& what) {
    // Saved first, because close and unlink can overwrite errno before the message is built.
    int e = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail(what + " " + path + ": " + std::strerror(e));
  };
  // mkostemps creates the file as 0600. Setting the mode on the descriptor isn't subject to the
  // umask, and it happens before the file shows up under its final name.
  if (::fchmod(fd, mode) != 0) return cleanup("chmod");
  if (inAgentStateDir(path)) markAgentState(fd);
  const char* p = data.data();
  size_t left = data.size();
  while (left) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup("write");
    }
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
    p += n;
    left -= (size_t)n;
  }
  if (flush && ::fsync(fd) != 0) return cleanup("sync");
  if (::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    return fail("close " + path + ": " + std::strerror(errno));
  }
  return StagedFile(path, std::move(tmpl));
}

StagedFile::~StagedFile() {
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Status StagedFile::commit() {
  if (tmp_.empty()) return fail("commit " + path_ + ": nothing staged");
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp_.c_str());
    // Cleared so that the destructor doesn't unlink the same name again.
    tmp_.clear();
    return fail("rename " + path_ + ": " + std::strerror(e));
  }
  tmp_.clear();
  return {};
}

void syncFolder(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto f = StagedFile::write(path, data, mode);
  if (!f) return std::unexpected(f.error());
  // After a failed commit the old file is still in place, because rename either replaces the
  // target or leaves it alone.
  if (auto s = f->commit(); !s) return s;
  syncFolder(dirName(path));
  return {};
}

Result<std::string> readFile(const std::string& path, size_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(path + ": " + std::strerror(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    // Checked before appending, so out never grows beyond cap; a file of exactly cap bytes is
    // accepted.
    if (out.size() + (size_t)n > cap) {
      ::close(fd);
      return fail(path + ": file too large");
    }
    out.append(buf, (size_t)n);
  }
  ::close(fd);
  return out;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string dirName(std::string_view path) {
  if (path.empty()) return ".";
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // Searches from the last character that isn't a trailing slash. For "/a//b" it finds index 3,
  // the loop below backs up to 2, and the result is "/a".
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string_view::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // A path made only of slashes has been cut down to a single one by now.
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  // Leaves one slash at the seam: "a/" and "/b" give "a/b". If either side is empty, the other is
  // returned unchanged.
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  return out + std::string(b);
}

std::string executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink doesn't null-terminate, so the string is built from the returned length.
  return std::string(buf, (size_t)n);
}

// Gives "." when the executable's path can't be read, as dirName does for an empty path.
std::string executableDir() { return dirName(executablePath()); }

}  // namespace util
