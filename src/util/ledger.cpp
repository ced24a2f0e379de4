#include "util/ledger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "util/files.hpp"
#include "util/json.hpp"
#include "util/lines.hpp"
#include "util/log.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace util {
namespace {
std::mutex gLedgerMu;

// With the ledger lock held. rename(2) replaces an existing older generation
// atomically, so there is never a moment without one: removing ".1" first
// and renaming second would lose it to a crash between the two steps.
void rotateLedgerLocked(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  if ((uint64_t)st.st_size <= kLedgerRotateBytes) return;
  std::string old = rotatedLedgerPath(path);
  if (::rename(path.c_str(), old.c_str()) != 0)
    logf("ledger: rotate %s: %s", baseName(path).c_str(), std::strerror(errno));
}

void appendEncoded(const std::string& path, std::string line) {
  line += '\n';
  std::lock_guard lk(gLedgerMu);
  std::string dir = dirName(path);
  if (auto s = ensureDir(dir, 0700); !s) {
    logf("ledger: mkdir %s: %s", dir.c_str(), s.error().c_str());
    return;
  }
  rotateLedgerLocked(path);
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    logf("ledger: open %s: %s", baseName(path).c_str(), std::strerror(errno));
    return;
  }
  // A line cut short by a crash must not swallow the next one: it is ended
  // first, and stays a line of its own that readers skip.
  struct stat st;
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
    line.insert(line.begin(), '\n');
  ssize_t n;
  do { n = ::write(fd, line.data(), line.size()); } while (n < 0 && errno == EINTR);
  if (n < 0) logf("ledger: append %s: %s", baseName(path).c_str(), std::strerror(errno));
  else if ((size_t)n != line.size()) logf("ledger: append %s: short write", baseName(path).c_str());
  ::close(fd);
}

template <class J>
void appendValue(const std::string& path, const J& v) {
  std::string text;
  try {
    text = jsonEncode(v);
  } catch (const std::exception& e) {
    logf("ledger: marshal %s: %s", baseName(path).c_str(), e.what());
    return;
  }
  appendEncoded(path, std::move(text));
}
}  // namespace

std::mutex& ledgerLock() { return gLedgerMu; }

namespace {

std::mutex gRewriteMu;

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix((size_t)n);
  }
  return true;
}

// Reads `fd` from `from` to its end.
bool readFrom(int fd, off_t from, std::string& out) {
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, from);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, (size_t)n);
    from += n;
  }
}

}  // namespace

int rewriteLedger(const std::string& path, const std::function<bool(std::string_view)>& keep) {
  std::lock_guard rewriting(gRewriteMu);
  // Appends write whole lines under the ledger lock, so the size seen under
  // it ends on a line boundary; everything past it is appended meanwhile.
  int fd;
  struct stat st;
  {
    std::lock_guard lk(gLedgerMu);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return 0;
    }
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string all;
  all.reserve((size_t)st.st_size);
  {
    char buf[64 << 10];
    off_t at = 0;
    while (at < st.st_size) {
      ssize_t n = ::pread(fd, buf, (size_t)std::min<off_t>(sizeof buf, st.st_size - at), at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      all.append(buf, (size_t)n);
      at += n;
    }
  }
  std::string kept;
  kept.reserve(all.size());
  int dropped = 0;
  for (size_t pos = 0; pos < all.size();) {
    size_t nl = all.find('\n', pos);
    size_t end = nl == std::string::npos ? all.size() : nl + 1;
    std::string_view line(all.data() + pos, end - pos);
    pos = end;
    if (trimSpace(line).empty()) continue;
    if (keep(line)) kept.append(line);
    else ++dropped;
  }
  if (dropped == 0) return 0;
  std::string().swap(all);

  // The copy, written and flushed without the lock.
  std::string dir = dirName(path);
  std::string tmp = joinPath(dir, baseName(path) + "-XXXXXX.tmp");
  int tfd = ::mkostemps(tmp.data(), 4, O_CLOEXEC);
  if (tfd < 0) {
    logf("ledger: rewrite %s: %s", baseName(path).c_str(), std::strerror(errno));
    return 0;
  }
  auto abandon = [&](const char* what) {
    if (what) logf("ledger: rewrite %s: %s: %s", baseName(path).c_str(), what, std::strerror(errno));
    ::close(tfd);
    ::unlink(tmp.c_str());
    return 0;
  };
  if (::fchmod(tfd, 0600) != 0) return abandon("chmod");
  if (!writeAll(tfd, kept)) return abandon("write");
  if (::fdatasync(tfd) != 0) return abandon("sync");
  std::string().swap(kept);

  // The swap: the lines appended since, then the rename, under the lock.
  {
    std::lock_guard lk(gLedgerMu);
    struct stat now;
    if (::stat(path.c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev ||
        now.st_size < st.st_size) {
      abandon(nullptr);  // rotated or replaced meanwhile: that file is not ours to replace
      return -1;
    }
    std::string tail;
    if (!readFrom(fd, st.st_size, tail)) return abandon("read");
    // Not flushed: these lines were appended without a flush too, and the
    // bulk of the copy already is on disk.
    if (!tail.empty() && !writeAll(tfd, tail)) return abandon("write");
    if (::lseek(tfd, 0, SEEK_END) == 0) {
      ::close(tfd);
      ::unlink(tmp.c_str());
      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        logf("ledger: remove %s: %s", baseName(path).c_str(), std::strerror(errno));
      return dropped;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon("rename");
  }
  ::close(tfd);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return dropped;
}

void appendJSONLSync(const std::string& path, const json& v) { appendValue(path, v); }
void appendJSONLSync(const std::string& path, const ordered_json& v) { appendValue(path, v); }

std::string rotatedLedgerPath(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t elemStart = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot < elemStart) return std::string(path) + ".1";
  return std::string(path.substr(0, dot)) + ".1" + std::string(path.substr(dot));
}

void scanLedgerLines(const std::string& path, const std::function<void(std::string_view)>& fn) {
  scanLines(rotatedLedgerPath(path), fn);
  scanLines(path, fn);
}

}  // namespace util
