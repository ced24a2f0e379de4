/*
 * Keeps a log of one record per line that survives a crash once flushed, and feeds it back on
 * replay. Lines go to the current file through write and count as kept only after flush, which may
 * cover several writes; append does both for one line. Rotation moves the current file to the old
 * name, and dropOld removes it later. The methods share byte counts and the unflushed mark without
 * taking a lock, so calls must not overlap.
 */
#include "fabric/fabric_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/files.hpp"
#include "util/log.hpp"

namespace fabric {

namespace {

// A file's creation or removal is an entry in its directory, which needs its own fsync. This is
// best effort: failures are not reported.
void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

uint64_t sizeOf(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

}  // namespace

fabricJournal::fabricJournal(std::string storePath, std::function<bool(int fd)> flush)
    : path_(storePath + ".journal"), oldPath_(storePath + ".journal.old"), flush_(std::move(flush)) {
  if (!flush_) flush_ = [](int fd) { return ::fdatasync(fd) == 0; };
}

util::Status fabricJournal::append(std::string_view line) {
  if (auto s = write(line); !s) return s;
  return flush();
}

util::Status fabricJournal::write(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  bool created = false;
  // Opened without O_CREAT first, so that a newly made file is noticed and flush knows to sync the
  // directory.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (auto s = util::ensureDir(util::dirName(path_), 0700); !s) return s;
    fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    created = fd >= 0;
  }
  if (fd < 0) return util::fail("open " + path_ + ": " + std::strerror(errno));
  struct stat st;
  // The size before writing is the point to cut back to if the line fails part way.
  off_t before = ::fstat(fd, &st) == 0 ? st.st_size : -1;
  const char* p = text.data();
  size_t left = text.size();
  int err = 0;
  while (left) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    p += n;
    left -= size_t(n);
  }
  if (!err && before < 0) err = EIO;  // a line that could not be cut back again is not kept
  if (err) {
    // A part of a line would glue the next append onto it.
    if (before >= 0 && ::ftruncate(fd, before) != 0)
      util::logf("fabric: could not cut back %s after a failed write: %s", path_.c_str(), std::strerror(errno));
    ::close(fd);
    return util::fail("write " + path_ + ": " + std::strerror(err));
  }
  ::close(fd);
  // Only the first write since a flush sets the mark. With a file of 100 bytes, writes of 20 and
  // 30 leave it at 100, so a failed flush cuts back to 100 and drops both lines.
  if (unflushedFrom_ < 0) unflushedFrom_ = before;
  newFile_ = newFile_ || created;
  bytes_ += text.size();
  return {};
}

util::Status fabricJournal::flush() {
  if (unflushedFrom_ < 0) return {};
  // Flushing the file through any descriptor puts all its written lines on
  // disk.
  int err = 0;
  int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) err = errno;
  else {
    // The supplied flush may return false without setting errno; clearing it keeps a stale code
    // out of the message, and EIO stands in.
    errno = 0;
    if (!flush_(fd)) err = errno ? errno : EIO;
  }
  if (fd >= 0) ::close(fd);
  if (err) {
    // None of them counts as written: cut them all back.
    if (::truncate(path_.c_str(), off_t(unflushedFrom_)) != 0)
      util::logf("fabric: could not cut back %s after a failed flush: %s", path_.c_str(), std::strerror(errno));
    bytes_ = uint64_t(unflushedFrom_);
    unflushedFrom_ = -1;
    return util::fail("write " + path_ + ": " + std::strerror(err));
  }
  unflushedFrom_ = -1;
  // The new file's name must be as durable as its first line.
  if (newFile_) syncDir(util::dirName(path_));
  // Reached only after a successful flush; a failed one leaves the flag set, so the next success
  // still syncs the directory.
  newFile_ = false;
  return {};
}

fabricJournal::Replay fabricJournal::replay(const std::function<bool(std::string_view)>& apply) {
  Replay r;
  // The old file holds the earlier lines, so it is applied first and the current file's lines come
  // on top.
  for (const std::string* p : {&oldPath_, &path_}) {
    auto data = util::readFile(*p, size_t(1) << 40);
    if (!data) continue;
    std::string_view all = *data;
    size_t pos = 0;
    while (pos < all.size()) {
      size_t nl = all.find('\n', pos);
      if (nl == std::string_view::npos) {
        // Cut short by a crash: never acknowledged, so never applied.
        util::logf("fabric: ignoring a cut-short last line of %s (%zu bytes)", p->c_str(), all.size() - pos);
        // Without this cut, the next append would continue the fragment and make one unreadable
        // line of the two.
        if (::truncate(p->c_str(), off_t(pos)) != 0)
          util::logf("fabric: could not cut %s: %s", p->c_str(), std::strerror(errno));
        break;
      }
      std::string_view line = all.substr(pos, nl - pos);
      pos = nl + 1;
      if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
      if (apply(line)) ++r.lines;
      else ++r.damaged;
    }
  }
  // Measured afresh, because the cuts above may have shortened the files.
  bytes_ = sizeOf(path_);
  oldBytes_ = sizeOf(oldPath_);
  return r;
}

bool fabricJournal::rotate() {
  // A rename would replace the old file and lose its lines, so while one exists the current file
  // stays where it is. Flush before rotating, since flush opens the current name, which the move
  // takes away.
  if (::access(oldPath_.c_str(), F_OK) == 0) return true;
  if (::rename(path_.c_str(), oldPath_.c_str()) != 0) return false;  // no journal (or it cannot move)
  oldBytes_ = bytes_;
  bytes_ = 0;
  return true;
}

void fabricJournal::dropOld() {
  // An old file that is already gone counts as removed.
  if (::unlink(oldPath_.c_str()) != 0 && errno != ENOENT)
    util::logf("fabric: could not remove %s: %s", oldPath_.c_str(), std::strerror(errno));
  else syncDir(util::dirName(oldPath_));
  oldBytes_ = 0;
}

void fabricJournal::moveAside(const std::string& stamp) {
  for (const std::string* p : {&oldPath_, &path_}) {
    if (::access(p->c_str(), F_OK) != 0) continue;
    // The stamp should differ from call to call, as a rename replaces a file already under that
    // name.
    std::string aside = *p + ".corrupt-" + stamp;
    if (std::rename(p->c_str(), aside.c_str()) == 0)
      util::logf("fabric: %s held lines that could not be read; moved aside to %s", p->c_str(), aside.c_str());
    else util::logf("fabric: %s held lines that could not be read and could not be moved aside", p->c_str());
  }
  bytes_ = oldBytes_ = 0;
}

}  // namespace fabric
