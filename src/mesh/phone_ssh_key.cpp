#include "mesh/phone_ssh_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mesh/agent_key.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"

namespace mesh {
namespace {

constexpr std::string_view kKeyType = "ssh-ed25519";
constexpr std::string_view kComment = "tarvik-agent";

// The SSH wire forms: big-endian 32-bit integers and length-prefixed strings.
void putU32(std::string& out, uint32_t v) {
  out += (char)(v >> 24);
  out += (char)(v >> 16);
  out += (char)(v >> 8);
  out += (char)v;
}
void putString(std::string& out, std::string_view s) {
  putU32(out, (uint32_t)s.size());
  out.append(s);
}

std::string publicBlob(std::string_view pub32) {
  std::string blob;
  putString(blob, kKeyType);
  putString(blob, pub32);
  return blob;
}

}  // namespace

std::string phoneSSHKeyPath() { return util::joinPath(util::baseStateDir(), "tarvik_phone_ssh"); }

std::string sshAuthorizedKey(std::string_view key64) {
  if (key64.size() != 64) return "";
  return std::string(kKeyType) + " " + util::base64Encode(publicBlob(key64.substr(32)));
}

util::Result<std::string> encodeOpenSSHPrivateKey(std::string_view key64, std::string_view comment, uint32_t checkInt) {
  if (key64.size() != 64) return util::fail("ssh identity needs a 64-byte ed25519 key");
  std::string_view pub = key64.substr(32);

  std::string priv;
  putU32(priv, checkInt);
  putU32(priv, checkInt);
  putString(priv, kKeyType);
  putString(priv, pub);
  putString(priv, key64);  // seed followed by the public key, as OpenSSH keeps it
  putString(priv, comment);
  // Unencrypted keys pad to the cipher block size of "none" (8) with 1, 2, 3 ...
  for (uint8_t pad = 1; priv.size() % 8 != 0; pad++) priv += (char)pad;

  std::string body("openssh-key-v1", 14);
  body += '\0';
  putString(body, "none");  // cipher
  putString(body, "none");  // kdf
  putString(body, "");      // kdf options
  putU32(body, 1);          // number of keys
  putString(body, publicBlob(pub));
  putString(body, priv);

  std::string b64 = util::base64Encode(body);
  std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  out += "-----END OPENSSH PRIVATE KEY-----\n";
  return out;
}

util::Result<std::string> ensurePhoneSSHClientKeyAt(const std::string& path, std::string_view key64) {
  if (auto cur = util::readFile(path, 1u << 20); cur && !cur->empty()) return path;

  std::string check = util::randomBytes(4);
  uint32_t checkInt = ((uint32_t)(uint8_t)check[0] << 24) | ((uint32_t)(uint8_t)check[1] << 16) |
                      ((uint32_t)(uint8_t)check[2] << 8) | (uint32_t)(uint8_t)check[3];
  auto pem = encodeOpenSSHPrivateKey(key64, kComment, checkInt);
  if (!pem) return util::fail(pem.error());
  if (pem->empty()) return util::fail("failed to encode ssh identity");

  std::string dir = util::dirName(path);
  if (auto s = util::ensureDir(dir, 0700); !s) return util::fail(s.error());
  std::string tmpl = util::joinPath(dir, "tarvik-ssh-key-XXXXXX.tmp");
  int fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
  if (fd < 0) return util::fail("create temporary ssh key: " + std::string(std::strerror(errno)));
  auto failWith = [&](const std::string& what) {
    int e = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return util::fail(what + " " + path + ": " + std::strerror(e));
  };
  if (::fchmod(fd, 0600) != 0) return failWith("chmod");
  size_t off = 0;
  while (off < pem->size()) {
    ssize_t n = ::write(fd, pem->data() + off, pem->size() - off);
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
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return util::fail("rename " + path + ": " + std::strerror(e));
  }
  // The public file is a convenience copy; the private key is what counts.
  (void)util::writeFileAtomic(path + ".pub", sshAuthorizedKey(key64) + "\n", 0600);
  return path;
}

util::Result<std::string> ensurePhoneSSHClientKey() {
  std::string path = phoneSSHKeyPath();
  if (auto cur = util::readFile(path, 1u << 20); cur && !cur->empty()) return path;
  std::string key = agentKey();
  if (key.empty()) return util::fail("agent key unavailable");
  return ensurePhoneSSHClientKeyAt(path, key);
}

}  // namespace mesh
