// Uploads into the write roots: fresh, replacing or resumed in parts, with
// a declared total and an expected digest.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "files/handlers.hpp"
#include "files/json_status.hpp"
#include "files/open_beneath.hpp"
#include "files/path_locks.hpp"
#include "files/request_auth.hpp"
#include "files/roots.hpp"
#include "files/upload_hash_state.hpp"
#include "net/reply.hpp"
#include "usage/usage.hpp"
#include "util/file_sha256.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/rand_token.hpp"
#include "util/sha256_stream.hpp"
#include "util/strings.hpp"
#include "util/temp_names.hpp"

namespace files {

namespace {

constexpr int64_t kBodyCapMax = 2147483648;
constexpr size_t kChunk = 1 << 20;

enum class Kind { Fresh, Replace, Resume };
enum class CopyResult { Ok, TooLarge, Failed };

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Streams the body into `fd` through `cap`, hashing what it writes when a
// hash is running.
CopyResult copyBody(net::Request& r, int fd, int64_t cap, int64_t& written, util::Sha256Stream* hash) {
  written = 0;
  if (!r.body) return CopyResult::Ok;
  std::string buf;
  for (;;) {
    buf.clear();
    size_t want = static_cast<size_t>(std::min<int64_t>(kChunk, cap - written + 1));
    auto n = r.body->read(buf, want);
    if (!n) return CopyResult::Failed;
    if (*n == 0) return CopyResult::Ok;
    if (written + static_cast<int64_t>(buf.size()) > cap) return CopyResult::TooLarge;
    if (!writeAll(fd, buf.data(), buf.size())) return CopyResult::Failed;
    if (hash) hash->update(buf);
    written += static_cast<int64_t>(buf.size());
  }
}

// Files from a paired device carry where they came from, as browsers mark
// downloads; a file system without user attributes simply goes unmarked.
void markFromDevice(int fd) {
  static constexpr char kValue[] = "about:tarvik-inbox";
  (void)::fsetxattr(fd, "user.xdg.origin.url", kValue, sizeof kValue - 1, 0);
}

std::optional<int64_t> parseNonNegative(std::string_view s) {
  auto v = util::parseInt(s);
  if (!v || *v < 0) return std::nullopt;
  return v;
}

// The destination's lock, taken before the wait for the body and kept
// through the write.
struct HeldLock {
  std::string dest;
  std::shared_ptr<PathLock> lock;
};

// Checks the request and its destination; once the body is in (`held` set),
// writes it.
void putFile(net::ResponseWriter& w, net::Request& r, const HeldLock* held) {
  if (!net::requireMethod(w, r, "POST")) return;
  const DenyList deny(requestCaller(r));
  Resolved res = filesResolveStatus(util::trimSpace(r.query("path")), false, true, deny);
  if (res.status == 400) return net::httpError(w, kNulPathError, 400);
  if (res.status != 0) return net::httpError(w, "path not allowed (outside permitted roots)", 403);
  const std::string& dest = res.path;
  struct stat before {};
  int statErr = ::stat(dest.c_str(), &before) == 0 ? 0 : errno;
  if (statErr == 0 && S_ISDIR(before.st_mode)) return net::httpError(w, "path is a directory", 400);

  std::string offRaw = r.query("off");
  bool hasOff = !offRaw.empty();
  int64_t off = 0;
  if (hasOff) {
    auto v = parseNonNegative(offRaw);
    if (!v) return net::httpError(w, "bad off", 400);
    off = *v;
  }
  std::string totalRaw(util::trimSpace(r.query("total")));
  std::optional<int64_t> total;
  if (!totalRaw.empty()) {
    total = parseNonNegative(totalRaw);
    if (!total) return net::httpError(w, "bad total", 400);
  }
  const int64_t limit = maxFileBytes();
  auto declared = util::parseInt(util::trimSpace(r.headers.get("Content-Length")));
  if ((total && *total > limit) || (declared && *declared > 0 && *declared > limit - off))
    return net::httpError(w, "file exceeds configured quota", 413);
  std::string want = util::toLower(util::trimSpace(r.query("sha256")));
  if (!want.empty()) {
    auto raw = util::hexDecode(want);
    if (!raw || raw->size() != 32) return net::httpError(w, "bad sha256", 400);
  }
  const Kind kind = hasOff ? Kind::Resume : (r.query("mode") == "replace" ? Kind::Replace : Kind::Fresh);

  // Two writers of one file would interleave their bytes and both report
  // success; the second is turned away instead.
  // The lock is held while the body arrives, so a second writer is turned
  // away at once rather than after its upload.
  auto lock = held && held->dest == dest ? held->lock : std::make_shared<PathLock>(dest);
  if (!lock->held()) return writeFilesJSONStatus(w, 409, json{{"error", "upload in progress"}, {"path", dest}});

  struct stat cur {};
  bool exists = ::stat(dest.c_str(), &cur) == 0;
  if (!exists && errno != ENOENT) return net::httpError(w, "cannot stat destination", 500);
  if (exists && S_ISDIR(cur.st_mode)) return net::httpError(w, "path is a directory", 400);
  int64_t prevSize = exists ? cur.st_size : 0;
  if (kind == Kind::Resume && off > 0 && !exists)
    return writeFilesJSONStatus(
        w, 409, json{{"error", "resume destination missing"}, {"path", dest}, {"size", 0}, {"expected_off", off}});
  if (kind == Kind::Fresh && exists)
    return writeFilesJSONStatus(w, 409, json{{"error", "destination exists"}, {"path", dest}, {"size", prevSize}});
  if (kind == Kind::Resume && exists && prevSize != off)
    return writeFilesJSONStatus(
        w, 409, json{{"error", "resume offset mismatch"}, {"path", dest}, {"size", prevSize}, {"expected_off", off}});

  int64_t cap = std::clamp<int64_t>(limit - off, 0, kBodyCapMax);
  if (!held) {
    // No worker waits while the client sends; the checks run again once
    // the body is in (the folder may have changed meanwhile).
    return net::whenBodyArrives(
        w, r, static_cast<size_t>(cap),
        [hold = HeldLock{dest, lock}](net::ResponseWriter& w2, net::Request& r2) { putFile(w2, r2, &hold); });
  }

  // Everything is opened relative to the destination's folder, itself
  // opened beneath its root, and no link is followed on the way.
  auto roots = allowedFileWriteRoots();
  const std::string name = util::baseName(dest);
  Opened parent = openBeneath(roots, util::dirName(dest), O_PATH | O_DIRECTORY);
  if (parent.fd < 0) {
    if (parent.escaped()) return net::httpError(w, "path not allowed (outside permitted roots)", 403);
    return net::httpError(w, std::string("open ") + dest + ": " + std::strerror(parent.err), 500);
  }
  FdCloser parentCloser(parent.fd);
  // A replacement is written beside the file and renamed over it only once
  // complete, so a failed or aborted replacement leaves the old file whole.
  std::string openName = name;
  int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  if (kind == Kind::Fresh) flags |= O_EXCL | O_TRUNC;
  if (kind == Kind::Replace) {
    std::string tok = util::randToken(9);
    if (tok.empty()) return net::httpError(w, "entropy unavailable", 500);
    openName = util::siblingTempName(".", name, ".part-" + tok);  // fits a long name too
    flags |= O_EXCL;
  }
  int fd = ::openat(parent.fd, openName.c_str(), flags, 0644);
  if (fd < 0) {
    if (errno == ELOOP) return net::httpError(w, "path not allowed (outside permitted roots)", 403);
    return net::httpError(w, std::string("open ") + dest + ": " + std::strerror(errno), 500);
  }
  FdCloser fileCloser(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0)
    return net::httpError(w, std::string("stat ") + dest + ": " + std::strerror(errno), 500);
  // A denied file linked in under this name since the check is not written.
  if (kind == Kind::Resume && deny.deniesFile(dest, opened, fd))
    return net::httpError(w, "path not allowed (outside permitted roots)", 403);
  bool createdNow = kind != Kind::Resume || !exists;
  auto rollback = [&] {
    forgetUploadHash(dest);
    if (kind == Kind::Resume && exists) {
      (void)::ftruncate(fd, prevSize);
    } else {
      ::unlinkat(parent.fd, openName.c_str(), 0);
    }
  };
  if (kind == Kind::Resume) {
    // The size may have moved between the check and the open.
    if (opened.st_size != off) {
      if (createdNow && opened.st_size == 0) ::unlinkat(parent.fd, openName.c_str(), 0);
      return writeFilesJSONStatus(w, 409,
                                  json{{"error", "resume offset mismatch"},
                                       {"path", dest},
                                       {"size", static_cast<int64_t>(opened.st_size)},
                                       {"expected_off", off}});
    }
    if (::lseek(fd, off, SEEK_SET) < 0) {
      rollback();
      return net::httpError(w, std::string("seek ") + dest + ": " + std::strerror(errno), 500);
    }
  }

  // The digest grows with the file when its start is known: a new file, or
  // a part that continues exactly where the last one ended.
  std::optional<util::Sha256Stream> hash;
  if (off == 0) hash.emplace();
  else hash = takeUploadHash(dest, opened);

  std::string device = requestDevice(r);
  int64_t written = 0;
  CopyResult copied = copyBody(r, fd, cap, written, hash ? &*hash : nullptr);
  if (copied == CopyResult::Ok && !device.empty()) markFromDevice(fd);
  usage::countTransfer(device, true, written);
  if (copied != CopyResult::Ok) {
    rollback();
    if (copied == CopyResult::TooLarge) return net::httpError(w, "file exceeds configured quota", 413);
    return net::httpError(w, "write failed", 500);
  }
  struct stat after {};
  int64_t size = ::fstat(fd, &after) == 0 ? after.st_size : 0;
  if (total && size > *total) {
    rollback();
    return net::httpError(w, "upload exceeded declared total", 413);
  }
  if (kind == Kind::Replace && ::renameat(parent.fd, openName.c_str(), parent.fd, name.c_str()) != 0) {
    rollback();
    return net::httpError(w, "write failed", 500);
  }
  bool complete = !total || size == *total;
  std::string digest;
  if (hash) keepUploadHash(dest, after, *hash);
  if (complete) {
    if (hash) {
      digest = hash->hexDigest();
    } else {
      auto d = util::fdSHA256(fd);
      if (!d) return net::httpError(w, "hash failed", 500);
      digest = *d;
    }
    if (!want.empty() && digest != want) {
      forgetUploadHash(dest);
      ::unlinkat(parent.fd, name.c_str(), 0);
      return writeFilesJSONStatus(w, 422, json{{"error", "sha256 mismatch"}, {"expected", want}, {"actual", digest}});
    }
  }
  net::writeJSON(
      w, json{{"path", dest}, {"written", written}, {"size", size}, {"complete", complete}, {"sha256", digest}});
}

}  // namespace

void handleFilesPut(net::ResponseWriter& w, net::Request& r) { putFile(w, r, nullptr); }

}  // namespace files
