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

std::string publishForwardSecret() {
  std::string secret = util::randToken(32);
  if (secret.empty()) return "";
  if (auto st = writeSecret(secret); !st) {
    util::logf("sessiond: cannot write the front end's secret: %s", st.error().c_str());
    return "";
  }
  return secret;
}

std::function<std::string()> forwardSecretKeeper() {
  struct Keeper {
    std::mutex mu;
    std::string secret;
    std::chrono::steady_clock::time_point retryAt{};
  };
  auto k = std::make_shared<Keeper>();
  k->secret = publishForwardSecret();
  return [k] {
    struct stat sb {};
    std::lock_guard lk(k->mu);
    if (!k->secret.empty() && ::stat(secretPath().c_str(), &sb) == 0) return k->secret;
    auto now = std::chrono::steady_clock::now();
    if (now < k->retryAt) return k->secret;
    if (k->secret.empty()) k->secret = publishForwardSecret();
    else if (auto st = writeSecret(k->secret); !st)
      util::logf("sessiond: cannot write the front end's secret again: %s", st.error().c_str());
    else util::logf("sessiond: the front end's secret file was gone; written again");
    if (k->secret.empty() || ::stat(secretPath().c_str(), &sb) != 0) k->retryAt = now + std::chrono::seconds(1);
    return k->secret;
  };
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
