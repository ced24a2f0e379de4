#include "ops/owner_token.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ops/service_log.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace ops {
namespace {

// The current content, or "" when missing, unreadable or a link.
std::string readToken(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "";
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < 4096) out.append(buf, (size_t)n);
  ::close(fd);
  return out;
}

}  // namespace

void ensureOwnerToken(const std::string& agentDir, const std::optional<TokenOwner>& user) {
  std::string path = util::joinPath(agentDir, ".token");
  if (!util::trimSpace(readToken(path)).empty()) return;
  std::string token;
  try {
    token = util::hexEncode(util::randomBytes(32));
  } catch (const std::exception& e) {
    svcLog(agentDir, std::string("owner token: random: ") + e.what());
    return;
  }
  std::string tmp = util::joinPath(agentDir, ".token-XXXXXX");
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // O_EXCL, never follows a link
  if (fd < 0) {
    svcLog(agentDir, std::string("owner token: write: ") + std::strerror(errno));
    return;
  }
  auto fail = [&](const char* what) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    svcLog(agentDir, std::string("owner token: ") + what + ": " + std::strerror(e));
  };
  // Owner and mode first: the token is never readable by anyone else, not
  // even for a moment, and a failed change leaves no file behind.
  uid_t uid = user ? user->uid : 0;
  gid_t gid = user ? user->gid : 0;
  mode_t mode = user ? 0400 : 0600;
  if (::fchown(fd, uid, gid) != 0) return fail("chown");
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  std::string_view data = token;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    data.remove_prefix((size_t)n);
  }
  if (::fsync(fd) != 0) return fail("write");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    svcLog(agentDir, std::string("owner token: write: ") + std::strerror(e));
    return;
  }
  // Replaces a blank file (or a link planted where the token belongs: the
  // rename swaps the link itself, never its target).
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    svcLog(agentDir, std::string("owner token: write: ") + std::strerror(e));
    return;
  }
  svcLog(agentDir, "owner token created (" + path + ")");
}

}  // namespace ops
