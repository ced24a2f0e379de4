// Challenges, attach tickets and the device key route.
#include "api/attach/challenge.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "identity/audit.hpp"
#include "identity/auth.hpp"
#include "identity/devices.hpp"
#include "identity/stores.hpp"
#include "net/reply.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace api {
namespace {

constexpr auto kNonceLife = std::chrono::seconds(60);
constexpr auto kTicketLife = std::chrono::seconds(30);
constexpr size_t kVerifyBodyCap = 4096;
constexpr size_t kPubkeyBodyCap = 4096;

// A table of single-use secrets with an expiry and a payload. Entries are
// numbered in issue order so the oldest can be dropped when the table is
// full.
class SecretTable {
 public:
  // `perPayloadCap`: at most that many entries share one payload (0: no
  // such limit); the oldest of them makes room.
  explicit SecretTable(size_t cap, size_t perPayloadCap = 0) : cap_(cap), perPayloadCap_(perPayloadCap) {}

  void put(const std::string& key, std::string payload, util::WallTime expires) {
    std::lock_guard lk(mu_);
    util::WallTime now = util::now();
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.expires < now) {
        order_.erase(it->second.seq);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    if (perPayloadCap_ > 0) {
      size_t same = 0;
      for (const auto& [k, e] : entries_) same += e.payload == payload;
      // Oldest first: order_ is sorted by issue number.
      for (auto it = order_.begin(); same >= perPayloadCap_ && it != order_.end();) {
        auto e = entries_.find(it->second);
        if (e != entries_.end() && e->second.payload == payload) {
          entries_.erase(e);
          it = order_.erase(it);
          --same;
        } else {
          ++it;
        }
      }
    }
    while (entries_.size() >= cap_ && !order_.empty()) {
      entries_.erase(order_.begin()->second);
      order_.erase(order_.begin());
    }
    if (auto old = entries_.find(key); old != entries_.end()) {
      order_.erase(old->second.seq);
      entries_.erase(old);
    }
    uint64_t seq = ++seq_;
    entries_[key] = Entry{std::move(payload), expires, seq};
    order_[seq] = key;
  }

  // Removes the entry; its payload and expiry when it was there.
  std::optional<std::pair<std::string, util::WallTime>> take(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    auto out = std::make_pair(std::move(it->second.payload), it->second.expires);
    order_.erase(it->second.seq);
    entries_.erase(it);
    return out;
  }

  size_t size() const {
    std::lock_guard lk(mu_);
    return entries_.size();
  }
  void clear() {
    std::lock_guard lk(mu_);
    entries_.clear();
    order_.clear();
  }

 private:
  struct Entry {
    std::string payload;
    util::WallTime expires;
    uint64_t seq = 0;
  };
  const size_t cap_;
  const size_t perPayloadCap_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::map<uint64_t, std::string> order_;
  uint64_t seq_ = 0;
};

// A challenge's payload is its caller.
SecretTable& challenges() {
  static SecretTable t(kMaxChallenges, kMaxChallengesPerCaller);
  return t;
}
SecretTable& attachTickets() {
  static SecretTable t(kMaxAttachTickets);
  return t;
}

std::optional<std::string> randomOrNone(size_t n) {
  try {
    return util::randomBytes(n);
  } catch (const std::exception&) { return std::nullopt; }
}

// Reads a JSON object body through `cap`; nullopt when it is missing, too
// large or not an object. A JSON null is an object with no members, as for
// every other decoded request.
std::optional<json> readObject(net::Request& r, size_t cap) {
  auto body = r.readBody(cap);
  if (!body) return std::nullopt;
  auto v = util::jsonDecodeFirst(*body);
  if (v && v->is_null()) return json::object();
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

}  // namespace

std::string issueChallenge(const std::string& caller) {
  auto raw = randomOrNone(32);
  if (!raw) return "";
  std::string nonce = util::base64Encode(*raw);
  challenges().put(nonce, caller, util::now() + kNonceLife);
  return nonce;
}

bool verifyChallenge(identity::IdentityStore& registry, const std::string& deviceID, const std::string& nonce,
                     const std::string& sigB64) {
  // Taken out first: a nonce serves one verification, successful or not.
  auto c = challenges().take(nonce);
  if (!c) return false;
  if (util::now() > c->second) return false;
  auto sig = util::base64Decode(sigB64);
  if (!sig) return false;
  // The signed message is the nonce text as issued, not the bytes it encodes.
  return registry.VerifyEd25519(deviceID, nonce, *sig);
}

std::string issueTicket(const std::string& deviceID) {
  auto raw = randomOrNone(32);
  if (!raw) return "";
  std::string ticket = util::base64UrlEncode(*raw);
  attachTickets().put(ticket, deviceID, util::now() + kTicketLife);
  return ticket;
}

std::pair<std::string, bool> consumeTicket(const std::string& ticket) {
  if (ticket.empty()) return {"", false};
  auto t = attachTickets().take(ticket);
  if (!t) return {"", false};
  if (util::now() > t->second) return {"", false};
  return {std::move(t->first), true};
}

std::string wsTicketFromRequest(const net::Request& r) {
  static constexpr std::string_view kPrefix = "quorvel-ticket.";
  for (const auto& line : r.headers.values("Sec-WebSocket-Protocol")) {
    for (const auto& part : util::split(line, ",")) {
      std::string_view entry = util::trimSpace(part);
      if (entry.starts_with(kPrefix)) return std::string(entry.substr(kPrefix.size()));
    }
  }
  return "";
}

void handleChallenge(net::ResponseWriter& w, net::Request& r) {
  // The caller is its token (kept as a digest): the route requires one.
  std::string nonce = issueChallenge(util::sha256Hex(identity::httpTokenFromRequest(r)));
  if (nonce.empty()) {
    net::httpError(w, "rand", 500);
    return;
  }
  ordered_json out;
  out["nonce"] = nonce;
  out["expires"] = util::unixSeconds(util::now() + kNonceLife);
  net::writeJSON(w, out);
}

void handleVerify(net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "POST")) return;
  std::string deviceID, nonce, sig;
  try {
    auto body = readObject(r, kVerifyBodyCap);
    if (!body) throw util::JsonTypeError("body");
    deviceID = util::jstr(*body, "device_id").value_or("");
    nonce = util::jstr(*body, "nonce").value_or("");
    sig = util::jstr(*body, "sig").value_or("");
  } catch (const util::JsonTypeError&) {
    net::httpError(w, "bad request", 400);
    return;
  }
  if (!verifyChallenge(identity::devicesOf(r), deviceID, nonce, sig)) {
    ordered_json out;
    out["verified"] = false;
    net::writeJSON(w, out);
    return;
  }
  std::string ticket = issueTicket(deviceID);
  if (ticket.empty()) {
    net::httpError(w, "rand", 500);
    return;
  }
  identity::auditOf(r).record("auth.challenge-ok", deviceID, identity::clientIP(r));
  ordered_json out;
  out["verified"] = true;
  out["ticket"] = ticket;
  net::writeJSON(w, out);
}

void handleDevicePubkey(net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "POST")) return;
  std::string key;
  try {
    auto body = readObject(r, kPubkeyBodyCap);
    if (!body) throw util::JsonTypeError("body");
    key = util::jstr(*body, "pubkey").value_or("");
  } catch (const util::JsonTypeError&) {
    net::httpError(w, "bad request", 400);
    return;
  }
  auto raw = util::base64Decode(key);
  if (!raw || raw->size() != 32) {
    net::httpError(w, "invalid pubkey", 400);
    return;
  }
  auto id = identity::devicesOf(r).TokenDevice(identity::httpTokenFromRequest(r));
  if (!id) {
    net::httpError(w, "per-device token required", 404);
    return;
  }
  auto res = identity::devicesOf(r).SetPubKey(*id, key);
  if (res.conflict) {
    net::httpError(w, "pubkey already set", 409);
    return;
  }
  if (!res.err) {
    net::httpError(w, "device registry write failed", 500);
    return;
  }
  if (res.set) identity::auditOf(r).record("auth.pubkey-set", *id, identity::clientIP(r));
  ordered_json out;
  out["ok"] = true;
  out["device_id"] = *id;
  net::writeJSON(w, out);
}

size_t challengeCountForTest() { return challenges().size(); }
size_t ticketCountForTest() { return attachTickets().size(); }
void resetChallengesForTest() {
  challenges().clear();
  attachTickets().clear();
}

}  // namespace api
