/*
 * Accepts signed task tokens of the form payload.signature, both parts in base64url, and turns
 * them into envelope structs. A token passes in stages: its form, its HMAC under a key made in
 * this process, its JSON fields, then owner, times and policy. Only after all of these is its
 * signature entered in a mutex-guarded table, which refuses it a second time. The text helpers
 * then turn an accepted envelope into the prompt for the agent.
 */
#include "runs/task_envelope.hpp"

#include <map>
#include <mutex>

#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace runs {
namespace {

// Signatures of envelopes already launched, with their expiry. Bounded: when
// it is full of unexpired entries, further envelopes are refused rather than
// allowed to replay.
constexpr size_t kMaxUsedSignatures = 4096;
// Guards gUsed; hold it for every access.
std::mutex gUsedMu;
// Keyed by the signature's encoded text, with the expiry in Unix seconds as the value.
std::map<std::string, int64_t> gUsed;

// Made once, at the first call, and kept for the life of the process, so envelopes signed before a
// restart no longer verify. An empty key means random bytes could not be had, and verification
// then refuses everything.
const std::string& taskKey() {
  static const std::string key = [] {
    try {
      std::string k = util::randomBytes(32);
      return k.size() == 32 ? k : std::string();
    } catch (...) { return std::string(); }
  }();
  return key;
}

// Decodes one base64url part, requiring the canonical form.
std::optional<std::string> canonicalPart(std::string_view part) {
  auto raw = util::base64UrlDecode(part);
  if (!raw) return std::nullopt;
  return raw;
}

std::string textOf(const json& o, std::string_view k) { return util::jstr(o, k).value_or(""); }

// The lookup and the insertion share one lock, so when two threads bring the same signature only
// one gets true. False means already used, or no room left.
bool markUsed(const std::string& sig, int64_t expiry, int64_t now) {
  std::lock_guard lk(gUsedMu);
  if (gUsed.count(sig)) return false;
  if (gUsed.size() >= kMaxUsedSignatures) {
    // Expired entries are swept only when the table is full. One expiring exactly at `now` stays,
    // because the verifier still accepts it in that second: with expiry 100 it is kept at 100 and
    // erased at 101.
    for (auto it = gUsed.begin(); it != gUsed.end();) it = it->second < now ? gUsed.erase(it) : std::next(it);
    if (gUsed.size() >= kMaxUsedSignatures) return false;
  }
  gUsed.emplace(sig, expiry);
  return true;
}

}  // namespace

std::string trevaskTaskOwner(std::string_view token) { return util::sha256Hex(token); }

util::Result<trevaskTaskEnvelope> verifyTrevaskTaskEnvelope(std::string_view token, std::string_view owner,
                                                            int64_t now) {
  auto dot = token.find('.');
  // Exactly one dot is required: "a.b" goes on, "ab" and "a.b.c" are refused.
  if (dot == std::string_view::npos || token.find('.', dot + 1) != std::string_view::npos)
    return util::fail("bad envelope");
  std::string_view p1 = token.substr(0, dot), p2 = token.substr(dot + 1);
  auto payload = canonicalPart(p1);
  if (!payload || payload->size() > kEnvelopePayloadMax) return util::fail("bad envelope payload");
  auto sig = canonicalPart(p2);
  if (!sig) return util::fail("bad envelope signature");
  // Encoding the bytes again must give the same text. The used table is keyed by that text, so a
  // second spelling of the same signature bytes would otherwise count as a new one.
  if (util::base64UrlEncode(*payload) != p1 || util::base64UrlEncode(*sig) != p2)
    return util::fail("bad envelope signature");
  const std::string& key = taskKey();
  // The HMAC covers the decoded payload, and the JSON is parsed only once it matches. The
  // comparison takes constant time so that its duration does not tell how many bytes agreed.
  if (key.empty() || !util::constantTimeEqual(*sig, util::hmacSha256(key, *payload)))
    return util::fail("invalid envelope signature");

  trevaskTaskEnvelope e;
  try {
    json v = util::jsonRead(*payload).value();
    if (!v.is_object()) return util::fail("bad envelope json");
    // A missing number becomes 0, which the version, expiry and minutes checks below then refuse.
    e.V = util::jint(v, "v").value_or(0);
    e.HarnessID = textOf(v, "harness_id");
    e.Title = textOf(v, "title");
    e.Workspace = textOf(v, "workspace");
    e.Task = textOf(v, "task");
    e.Model = textOf(v, "model");
    e.Effort = textOf(v, "effort");
    e.Risk = textOf(v, "risk");
    e.Owner = textOf(v, "owner");
    e.IssuedUnix = util::jint(v, "issued_unix").value_or(0);
    e.ExpiryUnix = util::jint(v, "expiry_unix").value_or(0);
    e.Nonce = textOf(v, "nonce");
    // An absent or null policy keeps the struct's defaults; its MaxMinutes of 0 then fails the
    // policy check.
    if (const json* p = util::jfield(v, "policy"); p && !p->is_null()) {
      if (!p->is_object()) return util::fail("bad envelope json");
      e.Policy.WorkspaceRead = util::jbool(*p, "workspace_read").value_or(false);
      e.Policy.WorkspaceWrite = util::jbool(*p, "workspace_write").value_or(false);
      e.Policy.Network = util::jbool(*p, "network").value_or(false);
      e.Policy.Destructive = util::jbool(*p, "destructive").value_or(false);
      e.Policy.External = util::jbool(*p, "external").value_or(false);
      e.Policy.MaxMinutes = util::jint(*p, "max_minutes").value_or(0);
      e.Policy.ApprovalMode = textOf(*p, "approval_mode");
    }
  } catch (const std::exception&) { return util::fail("bad envelope json"); }
  // The issuer's clock may run up to 30 seconds ahead. At now = 1000, issued 1030 passes and 1031
  // fails; expiry 1000 passes and 999 fails.
  if (e.V != 1 || e.Owner != owner || e.ExpiryUnix < now || e.IssuedUnix > now + 30)
    return util::fail("expired or foreign envelope");
  if (e.Policy.MaxMinutes < 1 || e.Policy.MaxMinutes > 120 || e.Policy.ApprovalMode != "tarvik")
    return util::fail("invalid envelope policy");
  // Kept last, so an envelope refused for another reason does not use up its signature or a place
  // in the table.
  if (!markUsed(std::string(p2), e.ExpiryUnix, now)) return util::fail("envelope already used");
  return e;
}

// Hours appear only from 60 minutes on: 45 gives "45m0s", 120 gives "2h0m0s".
std::string minutesDuration(int64_t minutes) {
  std::string out;
  if (minutes >= 60) out += std::to_string(minutes / 60) + "h";
  out += std::to_string(minutes % 60) + "m0s";
  return out;
}

std::string taskWithTrevaskPolicy(const trevaskTaskEnvelope& e) {
  std::string t;
  t += "[TARVIK AUTHORIZATION ENVELOPE]\n";
  t += "Workspace: " + e.Workspace + "\n";
  t += "Allowed without another approval: read and write inside this workspace; run workspace-local tests.\n";
  t += "Not authorized by this envelope: push/deploy/publish, external messages, purchases, destructive operations, "
       "or files outside the workspace. Ask through Tarvik before any of those.\n";
  t += "Maximum task window: " + minutesDuration(e.Policy.MaxMinutes) + "\n\n";
  t += "[USER TASK]\n";
  t += e.Task;
  return t;
}

std::string signTrevaskEnvelopeForTest(std::string_view payload) {
  return util::base64UrlEncode(payload) + "." + util::base64UrlEncode(util::hmacSha256(taskKey(), payload));
}

// The key stays the same, so an unexpired envelope used before can be verified again.
void resetTrevaskReplayForTest() {
  std::lock_guard lk(gUsedMu);
  gUsed.clear();
}

}  // namespace runs
