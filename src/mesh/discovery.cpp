/*
 * Answers discovery requests by signing the caller's nonce together with the port and either the
 * mesh address or the LAN certificate's fingerprint. The handlers check the method and nonce,
 * gather the values, and sign last, so a missing value ends in an error status instead of a
 * partial reply. The signed text and the JSON fields must come from the same values, or a client
 * rebuilding the text can't verify the signature.
 */
#include "mesh/discovery.hpp"

#include <arpa/inet.h>

#include "mesh/agent_key.hpp"
#include "mesh/ed25519.hpp"
#include "mesh/lan_cert.hpp"
#include "net/reply.hpp"
#include "util/channel.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"

namespace mesh {

std::string meshIPPath() { return util::joinPath(util::baseStateDir(), "mesh_ip.txt"); }

std::string currentMeshIP() {
  auto data = util::readFile(meshIPPath(), 4096);
  if (!data) return "";
  std::string ip(util::trimSpace(*data));
  unsigned char buf[16];
  bool isIP = ::inet_pton(AF_INET, ip.c_str(), buf) == 1 || ::inet_pton(AF_INET6, ip.c_str(), buf) == 1;
  // Both tests are needed: "100.example" has the prefix but doesn't parse, and an IPv6 address
  // parses but lacks the prefix.
  if (!isIP || !ip.starts_with("100.")) return "";
  return ip;
}

std::string meshAPIPort() { return util::isDevChannel() ? "17777" : "7777"; }

std::string discoveryMessage(const std::string& nonce, const std::string& ip, const std::string& port) {
  return "tarvik-discovery-v1\n" + nonce + "\n" + ip + "\n" + port;
}

// The first line differs from discoveryMessage, so a signature for one kind of reply doesn't
// verify as the other.
std::string lanDiscoveryMessage(const std::string& nonce, const std::string& fingerprint, const std::string& port) {
  return "tarvik-lan-discovery-v1\n" + nonce + "\n" + fingerprint + "\n" + port;
}

namespace {

// The nonce: 32 bytes as unpadded URL-safe base64 (43 characters); nullopt
// after answering 400.
std::optional<std::string> takeNonce(net::ResponseWriter& w, const net::Request& r) {
  std::string nonce(util::trimSpace(r.query("nonce")));
  // 32 bytes are 256 bits, which need 43 characters of 6 bits. The character test rules out the
  // standard alphabet and padding before decoding confirms the byte count.
  bool ok = nonce.size() == 43 && nonce.find_first_of("+/=") == std::string::npos;
  if (ok) {
    auto raw = util::base64UrlDecode(nonce);
    ok = raw && raw->size() == 32;
  }
  if (!ok) {
    net::httpError(w, "bad nonce", 400);
    return std::nullopt;
  }
  return nonce;
}

// message is signed as given and never compared with reply, so the caller must keep them in step.
void signAndReply(net::ResponseWriter& w, ordered_json reply, const std::string& message) {
  std::string key = agentKey();
  if (key.size() != 64) return net::httpError(w, "identity unavailable", 503);
  auto sig = ed25519Sign(key, message);
  if (!sig) return net::httpError(w, "identity unavailable", 503);
  reply["signature"] = util::base64Encode(*sig);
  // The signature is bound to one nonce, so a cached copy would be useless for the next request.
  w.header().set("Cache-Control", "no-store");
  net::writeJSON(w, reply);
}

}  // namespace

void handleIdentityDiscover(net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "GET")) return;
  auto nonce = takeNonce(w, r);
  if (!nonce) return;
  std::string ip = currentMeshIP();
  if (ip.empty()) return net::httpError(w, "mesh address unavailable", 503);
  std::string port = meshAPIPort();
  ordered_json reply;
  // Empty when the process has no key, but signAndReply then answers 503 and this reply is never
  // sent.
  reply["agent_pub"] = agentPubB64();
  reply["ip"] = ip;
  reply["nonce"] = *nonce;
  reply["port"] = port;
  signAndReply(w, std::move(reply), discoveryMessage(*nonce, ip, port));
}

void handleLANIdentityDiscover(net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "GET")) return;
  auto nonce = takeNonce(w, r);
  if (!nonce) return;
  auto cert = loadOrCreateLANCert();
  if (!cert || cert->fingerprint.empty()) return net::httpError(w, "LAN identity unavailable", 503);
  std::string port = lanServedPort();
  ordered_json reply;
  reply["agent_pub"] = agentPubB64();
  // Signing the fingerprint ties the certificate to the agent key: a client that knows the key can
  // match the certificate it is shown.
  reply["cert_sha256"] = cert->fingerprint;
  reply["nonce"] = *nonce;
  reply["port"] = port;
  signAndReply(w, std::move(reply), lanDiscoveryMessage(*nonce, cert->fingerprint, port));
}

}  // namespace mesh
