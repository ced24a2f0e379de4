#include "agent/forward_secret.hpp"

#include <sys/stat.h>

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

}  // namespace

std::string publishForwardSecret() {
  std::string secret = util::randToken(32);
  if (secret.empty()) return "";
  if (auto st = util::ensureDir(util::baseStateDir(), 0700); !st) return "";
  if (auto st = util::writeFileAtomic(secretPath(), secret + "\n", 0600); !st) {
    util::logf("sessiond: cannot write the front end's secret: %s", st.error().c_str());
    return "";
  }
  return secret;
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
