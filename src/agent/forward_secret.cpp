/*
 * Keeps a random secret in a file of the state folder and gives each side closures to use it. The
 * keeper's two closures share one state behind a mutex: publishing writes the file, and later
 * source calls check it and write it again when it is gone or differs. Until publish has run,
 * source answers from memory and leaves the disk alone. The reader's closure caches the trimmed
 * content and reloads it when the file's inode or mtime changes.
 */
#include "agent/forward_secret.hpp"

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "util/files.hpp"
#include "util/log.hpp"
#include "util/rand_token.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"

namespace agent {
namespace {

std::string secretPath() { return util::joinPath(util::baseStateDir(), "forward_secret"); }

util::Status writeSecret(const std::string& secret) {
  if (auto st = util::ensureDir(util::baseStateDir(), 0700); !st) return st;
  return util::writeFileAtomic(secretPath(), secret + "\n", 0600);
}

}  // namespace

ForwardSecretKeeper forwardSecretKeeper() {
  struct Keeper {
    std::mutex mu;
    std::string secret = util::randToken(32);
    bool published = false;
    // The file as it was when it last held this secret: while it is
    // unchanged, a request costs one stat.
    ino_t ino = 0;
    struct timespec mtime {};
    std::chrono::steady_clock::time_point retryAt{};

    bool fileUnchanged(const struct stat& sb) const {
      // Inode 0 means nothing is remembered yet, so the content gets read. Nanoseconds are
      // compared too, since two writes within one second share tv_sec.
      return ino != 0 && sb.st_ino == ino && sb.st_mtim.tv_sec == mtime.tv_sec && sb.st_mtim.tv_nsec == mtime.tv_nsec;
    }
    void remember(const struct stat& sb) {
      ino = sb.st_ino;
      mtime = sb.st_mtim;
    }
    // Mu held: the file holds this secret, written again when it does not.
    void keep(const char* why) {
      struct stat sb {};
      std::string path = secretPath();
      bool there = ::stat(path.c_str(), &sb) == 0;
      if (there && !secret.empty() && fileUnchanged(sb)) return;
      if (there && !secret.empty()) {
        auto data = util::readFile(path, 4096);
        // The stat came before the read, so if the file was replaced in between, the older stamp
        // is stored and the next call reads again.
        if (data && util::trimSpace(*data) == secret) return remember(sb);
      }
      auto now = std::chrono::steady_clock::now();
      if (now < retryAt) return;
      // A failure, or another secret in the file (another writer may be
      // at work), waits a second before the next attempt.
      retryAt = now + std::chrono::seconds(1);
      if (secret.empty()) secret = util::randToken(32);
      if (secret.empty()) return util::logf("host: cannot make the front end's secret");
      if (auto st = writeSecret(secret); !st)
        return util::logf("host: cannot write the front end's secret: %s", st.error().c_str());
      // The wait survives a successful write only when a source call replaced an existing file:
      // overwritten at 10.0 s, it is not overwritten again before 11.0 s.
      if (!there || !why) retryAt = {};
      if (why) util::logf("host: the front end's secret file %s; written again", there ? "held another secret" : why);
      // Forgets the old stamp first, so that a failing stat leads to a full read next time.
      ino = 0;
      if (::stat(path.c_str(), &sb) == 0) remember(sb);
    }
  };
  auto k = std::make_shared<Keeper>();
  ForwardSecretKeeper out;
  out.publish = [k] {
    std::lock_guard lk(k->mu);
    k->published = true;
    k->retryAt = {};
    k->keep(nullptr);
  };
  out.source = [k] {
    std::lock_guard lk(k->mu);
    if (k->published) k->keep("was gone");
    return k->secret;
  };
  return out;
}

std::function<std::string()> forwardSecretReader() {
  struct Cache {
    std::mutex mu;
    struct timespec mtime {};
    ino_t ino = 0;
    std::string secret;
  };
  auto cache = std::make_shared<Cache>();
  return [cache] {
    struct stat sb {};
    std::string path = secretPath();
    if (::stat(path.c_str(), &sb) != 0) return std::string();
    std::lock_guard lk(cache->mu);
    if (sb.st_ino != cache->ino || sb.st_mtim.tv_sec != cache->mtime.tv_sec ||
        sb.st_mtim.tv_nsec != cache->mtime.tv_nsec) {
      auto data = util::readFile(path, 4096);
      cache->secret = data ? std::string(util::trimSpace(*data)) : "";
      cache->ino = sb.st_ino;
      cache->mtime = sb.st_mtim;
    }
    return cache->secret;
  };
}

}  // namespace agent
