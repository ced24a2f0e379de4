#include "mesh/agent_key.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "mesh/ed25519.hpp"
#include "mesh/mesh.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace mesh {
namespace {

constexpr size_t kKeySize = 64;

enum class ReadState { Ok, Missing, WrongSize, Failed };
struct KeyRead {
  ReadState state = ReadState::Failed;
  std::string bytes;
  std::string error;
};

KeyRead readKeyFile(const std::string& path) {
  KeyRead r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      r.state = ReadState::Missing;
    } else {
      r.error = "open " + path + ": " + std::strerror(errno);
    }
    return r;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    r.error = "read " + path + ": not a regular file";
    ::close(fd);
    return r;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = "read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return r;
    }
    if (n == 0) break;
    r.bytes.append(buf, (size_t)n);
    if (r.bytes.size() > 1u << 20) break;  // far past a key; size is all that matters now
  }
  ::close(fd);
  r.state = r.bytes.size() == kKeySize ? ReadState::Ok : ReadState::WrongSize;
  return r;
}

// Moves a wrong-sized key file aside so its bytes survive the replacement.
// Called with the key lock held.
util::Status keepAside(const std::string& path, util::WallTime now) {
  std::string base = path + ".bad-" + util::compactUTC(now);
  for (int i = 0; i < 100; i++) {
    std::string aside = i == 0 ? base : base + "-" + std::to_string(i);
    if (::link(path.c_str(), aside.c_str()) == 0) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return util::fail("remove " + path + ": " + std::strerror(errno));
      util::logf("agent key: %s had the wrong size; kept as %s", path.c_str(), aside.c_str());
      return {};
    }
    if (errno == ENOENT) return {};
    if (errno != EEXIST) return util::fail("keep " + path + " aside: " + std::strerror(errno));
  }
  return util::fail("keep " + path + " aside: too many earlier copies");
}

// An exclusive lock on "<path>.lock" that serialises creating and replacing
// the key between processes; reading a good key never takes it.
class KeyLock {
 public:
  util::Status acquire(const std::string& path) {
    std::string lockPath = path + ".lock";
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return util::fail("open " + lockPath + ": " + std::strerror(errno));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return util::fail("lock " + lockPath + ": " + std::strerror(errno));
      if (std::chrono::steady_clock::now() > deadline)
        return util::fail("lock " + lockPath + ": held too long by another process");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  }
  ~KeyLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }

 private:
  int fd_ = -1;
};

// Writes `key` to a private temporary file and links it to `path` unless a
// file is already there. Returns false (no error) when another file won.
util::Result<bool> publishKey(const std::string& path, const std::string& key) {
  std::string tmpl = util::joinPath(util::dirName(path), "." + util::baseName(path) + ".new-XXXXXX");
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return util::fail("create " + tmpl + ": " + std::strerror(errno));
  auto failWith = [&](const std::string& what) {
    int e = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return util::fail(what + " " + path + ": " + std::strerror(e));
  };
  if (::fchmod(fd, 0600) != 0) return failWith("chmod");
  size_t off = 0;
  while (off < key.size()) {
    ssize_t n = ::write(fd, key.data() + off, key.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWith("write");
    }
    off += (size_t)n;
  }
  if (::fsync(fd) != 0) return failWith("sync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return util::fail("close " + path + ": " + std::strerror(e));
  }
  int rc = ::link(tmpl.c_str(), path.c_str());
  int e = errno;
  ::unlink(tmpl.c_str());
  if (rc == 0) return true;
  if (e == EEXIST) return false;
  return util::fail("save " + path + ": " + std::strerror(e));
}

}  // namespace

util::Result<std::string> loadOrCreateAgentKey(const std::string& path, util::WallTime now,
                                               const std::function<void()>& beforePublish) {
  KeyRead r = readKeyFile(path);
  if (r.state == ReadState::Ok) return r.bytes;
  if (r.state == ReadState::Failed) return util::fail(r.error);

  // Missing or the wrong size: change it under the lock, after looking again
  // (another process may have finished meanwhile).
  if (auto s = util::ensureDir(util::dirName(path), 0700); !s) return util::fail(s.error());
  KeyLock lock;
  if (auto s = lock.acquire(path); !s) return util::fail(s.error());
  for (int round = 0; round < 3; round++) {
    r = readKeyFile(path);
    if (r.state == ReadState::Ok) return r.bytes;
    if (r.state == ReadState::Failed) return util::fail(r.error);
    if (r.state == ReadState::WrongSize) {
      if (auto s = keepAside(path, now); !s) return util::fail(s.error());
    }
    auto key = ed25519Generate();
    if (!key) return util::fail(key.error());
    if (beforePublish) beforePublish();
    auto published = publishKey(path, *key);
    if (!published) return util::fail(published.error());
    // Ours, or a file that appeared without the lock: the next read takes
    // whichever is there, so every process uses the key on disk.
  }
  return util::fail("agent key at " + path + " keeps changing");
}

namespace {
std::once_flag gKeyOnce;
std::string gKey;
}  // namespace

std::string agentKey() {
  std::call_once(gKeyOnce, [] {
    std::string path = agentKeyPath();
    auto k = loadOrCreateAgentKey(path, util::now());
    if (k) {
      gKey = std::move(*k);
    } else {
      util::logf("agent key unavailable: %s", k.error().c_str());
    }
  });
  return gKey;
}

std::string publicKeyText(std::string_view key64) {
  if (key64.size() != kKeySize) return "";
  return util::base64Encode(key64.substr(32));
}

std::string agentPubB64() { return publicKeyText(agentKey()); }

std::string tenantForPubkey(std::string_view pubText) { return "qz-" + util::sha256Hex(pubText).substr(0, 16); }

util::Result<std::string> agentSign(std::string_view message) {
  std::string key = agentKey();
  if (key.empty()) return util::fail("identity unavailable");
  return ed25519Sign(key, message);
}

}  // namespace mesh
