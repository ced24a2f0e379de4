#pragma once
// The LAN listener's port and address and its self-signed certificate, which
// phones pin by its SHA-256 fingerprint. The certificate is renewed when it
// has expired or the PC moved to another LAN address.
#include <string>

#include "util/clock.hpp"
#include "util/result.hpp"

namespace mesh {

inline constexpr const char* kLanCertCommonName = "QUORVEL Perimo (LAN offline)";

// QUORVEL_BETA_LAN_PORT trimmed when non-empty, else the channel's default.
std::string lanPort();
// The port the LAN listener really bound (set once it listens), else lanPort().
std::string lanServedPort();
void noteLANPortBound(const std::string& port);
// The first private (RFC 1918) IPv4 address of an interface that is up and
// not loopback, in system order; IPv4-mapped IPv6 counts. "" when none.
std::string lanIPv4();

struct LanCertPaths {
  std::string cert;  // "lan_cert.pem"
  std::string key;   // "lan_key.pem"
};
// In QUORVEL_BETA_LAN_DIR (trimmed) when set, else in the base state
// directory, after copying a valid legacy pair from beside the executable.
LanCertPaths lanCertPaths();
// Copies "lan_cert.pem" and "lan_key.pem" from `legacyDir` to `to` when the
// target certificate does not exist and the legacy files are a valid pair.
void migrateLegacyLANCert(const LanCertPaths& to, const std::string& legacyDir);

struct LanCert {
  std::string certPEM;
  std::string keyPEM;       // PKCS #8 "PRIVATE KEY"
  std::string fingerprint;  // lower-case hex SHA-256 of the certificate's DER
};

// A new P-256 certificate for "localhost", 127.0.0.1 and `lanIP` (when not
// empty), valid from an hour before `now` for 3650 days.
util::Result<LanCert> createLANCert(util::WallTime now, const std::string& lanIP);
// Loads the pair from `paths`, renewing it (and writing both files) when
// missing, mismatched, unparseable or stale. Serialised between processes by
// "lan_cert.lock" beside the files; files are replaced key first, each
// through a temporary file.
util::Result<LanCert> loadOrCreateLANCert(const LanCertPaths& paths, util::WallTime now, const std::string& lanIP);
util::Result<LanCert> loadOrCreateLANCert();

// Why `certPEM` needs renewing at `now` on a PC at `lanIP`; "" when it is good.
std::string lanCertStale(const std::string& certPEM, util::WallTime now, const std::string& lanIP);
// The certificate's IP addresses joined by ", ", or "(no IP SANs)".
std::string lanCertIPList(const std::string& certPEM);
// The pair parses and the key belongs to the certificate.
bool lanCertPairValid(const std::string& certPEM, const std::string& keyPEM);

}  // namespace mesh
