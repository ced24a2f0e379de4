/*
 * Opens a pairing window on this PC and lets a phone trade its code for a device token.
 * handlePairStart returns the window already open, or gets a code from the coordination server,
 * publishes this PC's mesh address there and arms the window last. handlePairDevice screens the
 * request and hands the body to claimPairing, which checks the code, registers the device and
 * replies with its token. Both sides share the window kept by mesh and touch it only under
 * pairWindowMutex; a start takes pairStartMutex first, and that order must stay.
 */
#include "api/identity/pair_routes.hpp"

#include <unistd.h>

#include <mutex>

#include "identity/audit.hpp"
#include "identity/auth.hpp"
#include "identity/devices.hpp"
#include "identity/stores.hpp"
#include "mesh/agent_key.hpp"
#include "mesh/coordination.hpp"
#include "mesh/discovery.hpp"
#include "mesh/org_files.hpp"
#include "mesh/pair_window.hpp"
#include "net/reply.hpp"
#include "notify/notifier.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace api {
namespace {

// Arms the window and also gives the expires_at sent with a new code, so the phone is told the
// same lifetime.
constexpr auto kWindowTTL = std::chrono::seconds(600);
// Counted in the window itself, so wrong claims from different addresses add up; the eighth closes
// the window for everyone.
constexpr int kMaxWindowFails = 8;

// One code point from `s` at `i` (advancing `i`); U+FFFD for a byte that does
// not start a well-formed sequence.
char32_t nextCodePoint(std::string_view s, size_t& i) {
  // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes. Continuation bytes (0x80 to
  // 0xBF) and 0xF8 upwards give 0 and are read as U+FFFD.
  unsigned char c = (unsigned char)s[i];
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 1) return s[i++], c;
  if (len == 0 || i + len > s.size()) return i++, 0xFFFD;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
  // bytes. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
  char32_t cp = c & (0x7F >> len);
  for (int k = 1; k < len; k++) {
    unsigned char cc = (unsigned char)s[i + k];
    if ((cc & 0xC0) != 0x80) return i++, 0xFFFD;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms, such as C0 AF, which decodes to 0x2F although two bytes must reach
  // 0x80, as well as surrogates and values past U+10FFFF. Only one byte is skipped, so the bytes
  // after it are read afresh.
  static const char32_t minFor[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minFor[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i++, 0xFFFD;
  i += len;
  return cp;
}

// Does not check `cp`: it relies on nextCodePoint returning only encodable values. U+FFFD comes
// out as EF BF BD.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += (char)cp;
  } else if (cp < 0x800) {
    out += (char)(0xC0 | (cp >> 6));
    out += (char)(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += (char)(0xE0 | (cp >> 12));
    out += (char)(0x80 | ((cp >> 6) & 0x3F));
    out += (char)(0x80 | (cp & 0x3F));
  } else {
    out += (char)(0xF0 | (cp >> 18));
    out += (char)(0x80 | ((cp >> 12) & 0x3F));
    out += (char)(0x80 | ((cp >> 6) & 0x3F));
    out += (char)(0x80 | (cp & 0x3F));
  }
}

// Member `name` of the claim, matched without regard to letter case.
std::string claimField(const json& doc, std::string_view name) {
  // The first key that matches decides; if its value is not a string the field counts as empty and
  // no later key is tried.
  for (auto& [k, v] : doc.items())
    if (util::equalFold(k, name)) return v.is_string() ? v.get<std::string>() : std::string();
  return "";
}

// Checks the form only: the text must decode as base64 to exactly 32 bytes.
bool validPubkey(const std::string& b64) {
  auto raw = util::base64Decode(b64);
  return raw && raw->size() == 32;
}

// Separate from pairWindowMutex, so a phone's claim need not wait while a start is talking to the
// server.
std::mutex& pairStartMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// Counts code points, not bytes, so the result may take up to 160 bytes and is never cut inside a
// character. Dropped control characters do not use up the 40.
std::string cleanPairLabel(std::string_view s) {
  std::string out;
  int kept = 0;
  for (size_t i = 0; i < s.size() && kept < 40;) {
    char32_t cp = nextCodePoint(s, i);
    if (cp < 0x20 || cp == 0x7F) continue;
    appendUtf8(out, cp);
    kept++;
  }
  return out.empty() ? "device" : out;
}

// The buffer is zeroed and its last byte withheld from gethostname, so the result is terminated
// even if a long name is cut.
std::string osHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

void handlePairStart(net::ResponseWriter& w, net::Request& r) {
  if (r.method != "POST") return net::methodNotAllowed(w, "POST");
  // Starts run one after another. The coordination client's deadline bounds
  // each call, so a hung server holds this lock for a bounded time only.
  std::lock_guard start(pairStartMutex());
  std::string broker = mesh::brokerURL();
  // Dropping the window first makes the check below find none, so a new code is fetched. Without
  // fresh=1 a repeated start shows the same code again.
  if (r.query("fresh") == "1") {
    std::lock_guard lk(mesh::pairWindowMutex());
    mesh::consumePairWindow();
  }
  // Copied out so that pairWindowMutex is free again before the reply or the network calls.
  std::optional<mesh::pairWindow> open;
  {
    std::lock_guard lk(mesh::pairWindowMutex());
    open = mesh::readPairWindow();
  }
  if (open) {
    ordered_json out;
    out["code"] = open->Code;
    out["expires_at"] = open->Expires;
    out["qr_payload"] = broker + "/q?code=" + open->Code;
    out["agent_pub"] = mesh::agentPubB64();
    return net::writeJSONNoStore(w, out);
  }
  // Checked before a code is requested, because agentReady has to publish this address; failing
  // here leaves no unused pairing at the server.
  std::string ip = mesh::currentMeshIP();
  if (ip.empty())
    return net::httpError(w, "PC mesh address is not ready; reconnect Tarvik on this PC and try again", 409);

  auto client = mesh::CoordinationClient::create(broker);
  if (!client) {
    util::logf("pair start: %s", client.error().c_str());
    return net::httpError(w, "could not create pairing code", 502);
  }
  mesh::PairStartRequest req;
  req.AgentPubkey = mesh::agentPubB64();
  req.Hostname = osHostname();
  if (req.Hostname.empty()) req.Hostname = "tarvik-pc";
  req.Account = mesh::loadAccount();
  req.Invite = mesh::loadInviteToken();
  auto reply = client->pairStart(req);
  if (!reply) {
    util::logf("pair start: %s", reply.error().c_str());
    return net::httpError(w, "could not create pairing code", 502);
  }
  if (reply->pairing_id.empty() || reply->code.size() != 6)
    return net::httpError(w, "pairing service returned an invalid code", 502);
  // The address is published before the local window opens, so a failure here leaves no window
  // that accepts a code.
  if (auto s = client->agentReady(reply->pairing_id, ip); !s) {
    util::logf("pair agent-ready: %s", s.error().c_str());
    return net::httpError(w, "could not publish this PC for pairing", 502);
  }
  if (auto s = mesh::armPairWindow(reply->code, kWindowTTL); !s) {
    util::logf("pair window: %s", s.error().c_str());
    return net::httpError(w, "could not open local pairing window", 500);
  }
  ordered_json out;
  out["code"] = reply->code;
  out["expires_at"] = util::unixSeconds(util::now()) + kWindowTTL.count();
  out["qr_payload"] = broker + "/q?code=" + reply->code;
  out["agent_pub"] = mesh::agentPubB64();
  out["agent_ip"] = ip;
  net::writeJSONNoStore(w, out);
}

namespace {

constexpr size_t kPairBodyCap = 64u << 10;

// Runs once the body is there. An oversized body, a missing code and a failed match count against
// the client's address; a malformed key or a store error does not.
void claimPairing(net::ResponseWriter& w, net::Request& r) {
  std::string ip = identity::clientIP(r);
  auto body = r.readBody(kPairBodyCap);
  // Other read errors leave `doc` empty and end in the 400 below.
  if (!body && body.error() == net::BodyError::TooLarge) {
    identity::authRecord(ip, false);
    return net::httpError(w, "request body too large", 413);
  }
  std::optional<json> doc;
  if (body) {
    auto d = util::jsonDecodeFirst(*body);
    if (d && d->is_object()) doc = std::move(*d);
  }
  std::string code = doc ? claimField(*doc, "Code") : "";
  if (code.empty()) {
    identity::authRecord(ip, false);
    return net::httpError(w, "bad request", 400);
  }
  std::string pub = claimField(*doc, "Pubkey");
  if (!pub.empty() && !validPubkey(pub)) return net::httpError(w, "invalid pubkey", 400);
  std::string label = cleanPairLabel(claimField(*doc, "Label"));
  std::string installID = cleanPairLabel(claimField(*doc, "InstallID"));

  identity::RegisterResult reg;
  {
    // Held from reading the window through registration to writing it back, so two phones cannot
    // both make the first claim. The failure paths unlock early, before they log or reply.
    std::unique_lock lk(mesh::pairWindowMutex());
    auto win = mesh::readPairWindow();
    // Both comparisons take the same time whatever the content; only the
    // lengths may end them early.
    bool match = win && code.size() == win->Code.size() && util::constantTimeEqual(code, win->Code) &&
                 (win->ClaimedPub.empty() || (!pub.empty() && pub.size() == win->ClaimedPub.size() &&
                                              util::constantTimeEqual(pub, win->ClaimedPub)));
    if (!match) {
      // The raised count must be written back, or the next request would read the old one. Going
      // from 7 to 8 consumes the window instead.
      if (win) {
        win->Fails++;
        if (win->Fails >= kMaxWindowFails) mesh::consumePairWindow();
        else mesh::writePairWindow(*win);
      }
      lk.unlock();
      identity::authRecord(ip, false);
      return net::httpError(w, "pairing not open or bad code", 401);
    }
    // A first claim never takes over a device that already holds the key (a
    // public key is no proof of possession); the same phone's re-claim in
    // this window re-pairs the device its first claim made.
    if (!win->ClaimedDevice.empty()) reg = identity::devicesOf(r).Reclaim(win->ClaimedDevice, pub, label, installID);
    else reg = identity::devicesOf(r).Register(pub, label, installID);
    if (!reg.err) {
      lk.unlock();
      util::logf("pair claim: %s", reg.err.error().c_str());
      return net::httpError(w, "store", 500);
    }
    // With a key the window stays open, bound to that key and device, so the same phone can claim
    // again. Without one a second claim could not be tied to the first, so the window is used up.
    if (!pub.empty()) {
      win->ClaimedPub = pub;
      win->ClaimedDevice = reg.device.ID;
      mesh::writePairWindow(*win);
    } else {
      mesh::consumePairWindow();
    }
  }
  identity::authRecord(ip, true);
  identity::auditOf(r).record(reg.existed ? "device.repair" : "device.pair", label, ip);
  notify::processNotifier().emitTagged("", "connection", "Connection \xC2\xB7 " + label + " connected", "", "", "", 0);
  ordered_json out;
  out["token"] = reg.token;
  out["device_id"] = reg.device.ID;
  out["agent_ed25519_pub"] = mesh::agentPubB64();
  net::writeJSON(w, out);
}

}  // namespace

// The lockout is checked before the body is awaited, so a locked address gets 429 without its
// claim being read.
void handlePairDevice(net::ResponseWriter& w, net::Request& r) {
  if (r.method != "POST") return net::methodNotAllowed(w, "POST");
  if (identity::authLocked(identity::clientIP(r))) return net::httpError(w, "too many attempts", 429);
  // The claim is the body: no worker waits while a client sends it (or
  // holds it back for 100 Continue).
  net::whenBodyArrives(w, r, kPairBodyCap, claimPairing);
}

}  // namespace api
