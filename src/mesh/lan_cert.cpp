/*
 * Finds this PC's private LAN address and port and maintains the certificate that the LAN listener
 * serves. loadOrCreateLANCert takes a file lock, reads the pair and returns it while
 * lanCertPairValid and lanCertStale accept it; otherwise createLANCert builds a new pair, which is
 * written back. The fingerprint is computed from the certificate at each load, not stored. The
 * bound port is process-wide state behind a mutex, and until noteLANPortBound has run,
 * lanServedPort falls back to the configured port.
 */
#include "mesh/lan_cert.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/net_interfaces.hpp"
#include "util/channel.hpp"
#include "util/crypto.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace mesh {
namespace {

// The free function is a template argument, so the pointers below need no stored deleter.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// Reports the oldest entry of this thread's OpenSSL error queue, then empties the queue so that
// later entries do not turn up in the next failure's message.
std::string opensslError() {
  unsigned long e = ERR_get_error();
  if (!e) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

X509Ptr parseCert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), (int)pem.size()));
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

PkeyPtr parseKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), (int)pem.size()));
  if (!bio) return nullptr;
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, (size_t)n) : std::string();
}

// With a null output pointer i2d_X509 allocates the buffer itself, so it has to go back through
// OPENSSL_free. Hashing the DER rather than the PEM text keeps the fingerprint independent of line
// breaks in the file.
std::string derFingerprint(X509* x) {
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  if (n <= 0) return "";
  std::string out = util::sha256Hex(std::string_view(reinterpret_cast<char*>(der), (size_t)n));
  OPENSSL_free(der);
  return out;
}

// The mask keeps the high four bits of the second byte, which selects 172.16 to 172.31: 31 & 0xf0
// is 16 and matches, 32 & 0xf0 is 32 and does not.
bool privateIPv4(const unsigned char a[4]) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
}

bool addExt(X509* x, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is given as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(x, ext, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
  X509_EXTENSION_free(ext);
  return ok;
}

// Returns the addresses as inet_ntop writes them, since lanCertStale compares them as text. Other
// name types, such as the DNS entry for localhost, are skipped.
std::vector<std::string> certIPs(X509* x) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_IPADD) continue;
    const ASN1_OCTET_STRING* ip = n->d.iPAddress;
    char buf[INET6_ADDRSTRLEN] = {0};
    if (ip->length == 4) ::inet_ntop(AF_INET, ip->data, buf, sizeof buf);
    else if (ip->length == 16) ::inet_ntop(AF_INET6, ip->data, buf, sizeof buf);
    else continue;
    out.emplace_back(buf);
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Serialises certificate renewals between the listener, discovery requests
// and pair-offline in another process.
class CertLock {
 public:
  explicit CertLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polling with LOCK_NB instead of a blocking flock is what lets the wait give up after 10
    // seconds. Any error other than a busy lock or an interrupted call ends it at once.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > deadline) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~CertLock() {
    // Closing the descriptor releases the lock; the lock file itself stays on disk.
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

std::string lanPort() {
  if (std::string v(util::trimSpace(env::get("QUORVEL_BETA_LAN_PORT"))); !v.empty()) return v;
  return util::lanPort();
}

namespace {
std::mutex boundPortMu;
// The string is allocated once and never destroyed, so static destruction at exit cannot take it
// away from a thread that still reads it.
std::string& boundPortSlot() {
  static auto* port = new std::string();  // read by request workers until exit
  return *port;
}
}  // namespace

void noteLANPortBound(const std::string& port) {
  std::lock_guard lk(boundPortMu);
  boundPortSlot() = port;
}

// Returns a copy made under the mutex, so a later noteLANPortBound cannot change the caller's
// string.
std::string lanServedPort() {
  {
    std::lock_guard lk(boundPortMu);
    if (!boundPortSlot().empty()) return boundPortSlot();
  }
  return lanPort();
}

std::string lanIPv4() {
  for (const auto& a : platform::netInterfaces().addresses()) {
    if (!a.up || a.loopback) continue;
    std::string text = a.address;
    if (a.ipv6) {
      unsigned char v6[16];
      if (::inet_pton(AF_INET6, text.c_str(), v6) != 1) continue;
      static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(v6, mapped, 12) != 0) continue;
      char buf[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, v6 + 12, buf, sizeof buf);
      text = buf;
    }
    unsigned char v4[4];
    if (::inet_pton(AF_INET, text.c_str(), v4) != 1) continue;
    if (privateIPv4(v4)) return text;
  }
  return "";
}

bool lanCertPairValid(const std::string& certPEM, const std::string& keyPEM) {
  X509Ptr x = parseCert(certPEM);
  PkeyPtr k = parseKey(keyPEM);
  bool ok = x && k && X509_check_private_key(x.get(), k.get()) == 1;
  // A failed parse leaves entries in the error queue, which opensslError would otherwise report
  // for a later, unrelated failure.
  ERR_clear_error();
  return ok;
}

void migrateLegacyLANCert(const LanCertPaths& to, const std::string& legacyDir) {
  if (util::fileExists(to.cert)) return;
  auto cert = util::readFile(util::joinPath(legacyDir, "lan_cert.pem"), 1u << 20);
  auto key = util::readFile(util::joinPath(legacyDir, "lan_key.pem"), 1u << 20);
  if (!cert || !key || !lanCertPairValid(*cert, *key)) return;
  if (!util::ensureDir(util::dirName(to.cert), 0700)) return;
  // The key goes first because the existence of the certificate is what marks the copy as done. If
  // the key cannot be written, no certificate appears and the next call tries again.
  if (!util::writeFileAtomic(to.key, *key, 0600)) return;
  (void)util::writeFileAtomic(to.cert, *cert, 0600);
}

LanCertPaths lanCertPaths() {
  std::string dir(util::trimSpace(env::get("QUORVEL_BETA_LAN_DIR")));
  bool base = dir.empty();
  if (base) dir = util::baseStateDir();
  LanCertPaths p{util::joinPath(dir, "lan_cert.pem"), util::joinPath(dir, "lan_key.pem")};
  // Legacy files are looked for only with the default directory; a directory set through the
  // environment is used as it is.
  if (base) migrateLegacyLANCert(p, util::executableDir());
  return p;
}

util::Result<LanCert> createLANCert(util::WallTime now, const std::string& lanIP) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return util::fail("genkey: " + opensslError());
  X509Ptr x(X509_new());
  if (!x) return util::fail("createcert: " + opensslError());
  std::string serialBytes = util::randomBytes(16);
  BnPtr serial(BN_bin2bn(reinterpret_cast<const unsigned char*>(serialBytes.data()), 16, nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())))
    return util::fail("serial: " + opensslError());
  std::time_t t = (std::time_t)util::unixSeconds(now);
  // The version field counts from zero, so 2 means X.509 v3, which the extensions below require.
  X509_set_version(x.get(), 2);
  // Both ends are shifted back an hour, so a phone whose clock runs slightly behind still accepts
  // a new certificate. Made at 12:00, it is valid from 11:00 that day until 11:00 on the day 3650
  // days later.
  if (!X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, -3600, &t) ||
      !X509_time_adj_ex(X509_getm_notAfter(x.get()), 3650, -3600, &t))
    return util::fail("createcert: " + opensslError());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(kLanCertCommonName), -1,
                             -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate needs.
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key.get());
  std::string san = "DNS:localhost,IP:127.0.0.1";
  if (!lanIP.empty()) san += ",IP:" + lanIP;
  if (!addExt(x.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !addExt(x.get(), NID_ext_key_usage, "serverAuth") ||
      !addExt(x.get(), NID_basic_constraints, "critical,CA:FALSE") || !addExt(x.get(), NID_subject_alt_name, san))
    return util::fail("createcert: " + opensslError());
  // Signing comes after the names, key, dates and extensions are set, because the signature covers
  // them all.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return util::fail("createcert: " + opensslError());

  BioPtr cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  if (!cb || !kb || PEM_write_bio_X509(cb.get(), x.get()) != 1) return util::fail("createcert: " + opensslError());
  if (PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return util::fail("marshalkey: " + opensslError());
  LanCert out{bioText(cb.get()), bioText(kb.get()), derFingerprint(x.get())};
  // Parses the finished PEM texts again, so a pair that could not be loaded later is never
  // returned.
  if (!lanCertPairValid(out.certPEM, out.keyPEM)) return util::fail("x509keypair: certificate and key do not match");
  return out;
}

std::string lanCertIPList(const std::string& certPEM) {
  X509Ptr x = parseCert(certPEM);
  std::vector<std::string> ips = x ? certIPs(x.get()) : std::vector<std::string>{};
  if (ips.empty()) return "(no IP SANs)";
  return util::join(ips, ", ");
}

std::string lanCertStale(const std::string& certPEM, util::WallTime now, const std::string& lanIP) {
  X509Ptr x = parseCert(certPEM);
  if (!x) return "no leaf certificate";
  std::tm na{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(x.get()), &na) != 1) return "no leaf certificate";
  // Certificate times are in UTC, so timegm is used rather than mktime, which would apply the
  // local time zone.
  int64_t notAfter = (int64_t)::timegm(&na);
  if (util::unixSeconds(now) > notAfter) {
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &na);
    return std::string("certificate expired on ") + day;
  }
  if (!lanIP.empty()) {
    bool covered = false;
    for (const auto& ip : certIPs(x.get())) covered = covered || ip == lanIP;
    if (!covered) return "this machine is now " + lanIP + " but the certificate covers " + lanCertIPList(certPEM);
  }
  return "";
}

util::Result<LanCert> loadOrCreateLANCert(const LanCertPaths& paths, util::WallTime now, const std::string& lanIP) {
  // On a fresh install the folder may not exist yet; without it every start
  // would make a new certificate and every paired phone would lose its pin.
  (void)util::ensureDir(util::dirName(paths.cert), 0700);
  CertLock lock(util::joinPath(util::dirName(paths.cert), "lan_cert.lock"));
  // The files are read only after the wait for the lock, so a process that waited finds the pair
  // another one has just written and does not replace it, which would change the pin again.
  auto cert = util::readFile(paths.cert, 1u << 20);
  auto key = util::readFile(paths.key, 1u << 20);
  if (cert && key && lanCertPairValid(*cert, *key)) {
    X509Ptr x = parseCert(*cert);
    std::string reason = lanCertStale(*cert, now, lanIP);
    if (reason.empty()) return LanCert{*cert, *key, derFingerprint(x.get())};
    util::logf("lan: regenerating self-signed cert — %s (paired phones re-learn the pin over signed LAN discovery)",
               reason.c_str());
  }
  auto made = createLANCert(now, lanIP);
  if (!made) return made;
  // Key first, then the certificate, each replaced whole: a reader never
  // pairs a new certificate with an old key. The in-memory pair serves even
  // when the files cannot be written.
  if (auto s = util::writeFileAtomic(paths.key, made->keyPEM, 0600); !s) {
    // The certificate is not attempted after a failed key write, as it would then stand beside a
    // key that does not belong to it.
    util::logf("lan: %s", s.error().c_str());
  } else if (auto c = util::writeFileAtomic(paths.cert, made->certPEM, 0600); !c) {
    // The new key may now sit beside an old certificate; the next load sees the mismatch and makes
    // another pair.
    util::logf("lan: %s", c.error().c_str());
  }
  return made;
}

util::Result<LanCert> loadOrCreateLANCert() { return loadOrCreateLANCert(lanCertPaths(), util::now(), lanIPv4()); }

}  // namespace mesh
