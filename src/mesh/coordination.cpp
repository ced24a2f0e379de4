/*
 * Turns pairing, fleet and organisation requests into JSON calls against one base URL, and probes
 * other addresses with a separate GET that follows redirects. A client is built through create,
 * which checks the URL first, so call works on a base that has passed. The endpoint methods build
 * a body, hand it to call and copy fields out of the reply, while call alone sorts out transport
 * errors, other statuses and malformed replies. Absent reply fields become empty strings, so a
 * successful result doesn't prove that a field was sent.
 */
#include "mesh/coordination.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "net/http_client.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

#ifndef AGENT_DEFAULT_BROKER
#define AGENT_DEFAULT_BROKER ""
#endif

namespace mesh {
namespace {

struct UrlParts {
  std::string scheme;
  std::string host;    // without brackets
  std::string origin;  // "scheme://host[:port]"
};

// Splits by text only, without decoding or checking the port. For "u:p@[::1]:81/x" after the
// scheme, the host is "::1" and the origin ends in "[::1]:81". The user part is dropped from both,
// so an origin can be printed in an error without it.
std::optional<UrlParts> splitURL(std::string_view url) {
  UrlParts u;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  u.scheme = util::toLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  // When none of these characters occurs, the position is npos and substr keeps the whole rest.
  std::string_view hostPort = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = hostPort.rfind('@'); at != std::string_view::npos) hostPort.remove_prefix(at + 1);
  u.origin = u.scheme + "://" + std::string(hostPort);
  if (hostPort.starts_with("[")) {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(hostPort.substr(1, close - 1));
  } else {
    // "host:81" gives "host"; with no colon rfind returns npos and the whole text is the host.
    u.host = std::string(hostPort.substr(0, hostPort.rfind(':')));
  }
  if (u.host.empty()) return std::nullopt;
  return u;
}

// Judges the text and does no name lookup, so a name that merely resolves to loopback is not
// accepted.
bool loopbackHost(const std::string& host) {
  if (util::equalFold(host, "localhost")) return true;
  unsigned char a[16];
  // inet_pton needs a complete numeric address, so a longer name that starts with "127.0.0.1."
  // doesn't parse. Once parsed, a first byte of 127 accepts the whole 127 block, while IPv6 has
  // just the one address.
  if (::inet_pton(AF_INET, host.c_str(), a) == 1) return a[0] == 127;
  if (::inet_pton(AF_INET6, host.c_str(), a) == 1) {
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(a, one, 16) == 0;
  }
  return false;
}

// Absent, null and "" all come back as "", so callers can't tell them apart; the number 42 comes
// back as "42".
std::string str(const json& obj, std::string_view key) {
  const json* v = util::jfield(obj, key);
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  return v->dump();  // numbers and the like, in their JSON text
}

}  // namespace

std::string brokerURL(const std::optional<std::string>& flag) {
  // A flag that is present but empty still wins over the environment, and checkBrokerURL then
  // refuses it.
  if (flag) return *flag;
  if (std::string v = env::get("QUORVEL_BETA_BROKER"); !v.empty()) return v;
  return builtInBrokerURL();
}

std::string builtInBrokerURL() { return AGENT_DEFAULT_BROKER; }

util::Status checkBrokerURL(const std::string& url) {
  if (url.empty())
    return util::fail("no coordination server configured: set QUORVEL_BETA_BROKER or pass --broker <url>");
  auto u = splitURL(url);
  if (!u || (u->scheme != "https" && u->scheme != "http"))
    return util::fail("coordination server URL must be https://host[:port]: " + util::goQuote(net::redactURL(url)));
  // The scheme was lowercased by splitURL, so "HTTP" is caught here too. The message prints the
  // origin, which carries no user part.
  if (u->scheme == "http" && !loopbackHost(u->host))
    return util::fail("refusing plain http coordination server " + u->origin +
                      ": pairing codes and tokens would travel unencrypted; use https");
  return {};
}

util::Result<CoordinationClient> CoordinationClient::create(std::string baseURL, std::chrono::milliseconds timeout) {
  if (auto s = checkBrokerURL(baseURL); !s) return util::fail(s.error());
  return CoordinationClient(std::move(baseURL), timeout);
}

util::Result<json> CoordinationClient::call(const std::string& method, const std::string& path, const json* body,
                                            const net::Headers& extra) const {
  net::ClientRequest req;
  req.method = method;
  // The two are joined as they stand, so path must bring its own leading slash.
  req.url = base_ + path;
  req.timeout = timeout_;
  req.maxBody = 4u << 20;
  req.headers = extra;
  if (body) {
    req.body = util::jsonEncode(*body);
    req.headers.set("Content-Type", "application/json");
  }
  auto res = net::httpDo(req);
  if (!res) return util::fail("coordination server: " + res.error());
  // Decoded before the status is looked at, because a failed call may explain itself in the body.
  // A 403 with an "error" of "expired" fails with just "expired"; a 403 with an HTML page fails
  // with the method, path and status.
  auto doc = util::jsonDecodeFirst(res->body);
  if (res->status != 200) {
    if (doc && doc->is_object()) {
      std::string e = str(*doc, "error");
      if (!e.empty()) return util::fail(e);
    }
    return util::fail(
        util::sprintf("coordination server: %s %s answered HTTP %d", method.c_str(), path.c_str(), res->status));
  }
  if (!doc || !doc->is_object()) {
    // A blank body with status 200 counts as an empty object, so calls that need no reply fields
    // succeed; a list or other non-object is an error.
    if (util::trimSpace(res->body).empty()) return json::object();
    return util::fail("coordination server: " + method + " " + path + " sent a reply that is not a JSON object");
  }
  return std::move(*doc);
}

util::Result<PairStartReply> CoordinationClient::pairStart(const PairStartRequest& r) const {
  json body = {{"AgentPubkey", r.AgentPubkey}, {"Hostname", r.Hostname}};
  // Empty optional fields are left out rather than sent as "". The capitalised keys are the wire
  // spelling for pairing, unlike the lower-case keys of the org calls.
  if (!r.Account.empty()) body["Account"] = r.Account;
  if (!r.Invite.empty()) body["Invite"] = r.Invite;
  if (!r.FleetJoin.empty()) body["FleetJoin"] = r.FleetJoin;
  auto doc = call("POST", "/pair/start", &body);
  if (!doc) return util::fail(doc.error());
  PairStartReply out;
  out.pairing_id = str(*doc, "pairing_id");
  out.code = str(*doc, "code");
  out.agent_preauth_key = str(*doc, "agent_preauth_key");
  out.control_url = str(*doc, "control_url");
  out.tenant = str(*doc, "tenant");
  out.member_token = str(*doc, "member_token");
  out.account = str(*doc, "account");
  out.role = str(*doc, "role");
  return out;
}

util::Status CoordinationClient::agentReady(const std::string& pairingID, const std::string& tailnetIP) const {
  json body = {{"PairingID", pairingID}, {"AgentTailnetIP", tailnetIP}};
  auto doc = call("POST", "/pair/agent-ready", &body);
  if (!doc) return util::fail(doc.error());
  return {};
}

// The prefix, field order, separators and decimal timestamp are all covered by the signature, so
// changing any of them makes signatures over the old form fail to verify.
std::string fleetInviteMessage(const std::string& agentPub, int64_t ts) {
  return "qz-fleet-invite|" + agentPub + "|" + std::to_string(ts);
}

util::Result<FleetInviteReply> CoordinationClient::fleetInvite(const std::string& agentPub, int64_t ts,
                                                               const std::string& sigB64) const {
  // agentPub and ts must be the very values that went into the signed message; nothing here
  // compares them with the signature.
  json body = {{"AgentPubkey", agentPub}, {"Ts", ts}, {"Sig", sigB64}};
  auto doc = call("POST", "/fleet/invite", &body);
  if (!doc) return util::fail(doc.error());
  return FleetInviteReply{str(*doc, "fleet_join"), str(*doc, "tenant")};
}

namespace {
// Credentials travel as headers, not in the body, so the member list can be a GET without one.
net::Headers orgHeaders(const OrgCredentials& who) {
  net::Headers h;
  h.set("X-QZ-Account", who.account);
  h.set("X-QZ-Member-Token", who.memberToken);
  return h;
}
}  // namespace

// Sent without credentials: its reply supplies the account and member token that the other org
// calls need.
util::Result<OrgInitReply> CoordinationClient::orgInit(const std::string& label) const {
  json body = {{"label", label}};
  auto doc = call("POST", "/org/init", &body);
  if (!doc) return util::fail(doc.error());
  return OrgInitReply{str(*doc, "account"), str(*doc, "member_token"), str(*doc, "member_id")};
}

util::Result<OrgInviteReply> CoordinationClient::orgInvite(const OrgCredentials& who, const std::string& role,
                                                           const std::string& label, int ttlMinutes) const {
  json body = {{"role", role}, {"label", label}, {"ttl_minutes", ttlMinutes}};
  auto doc = call("POST", "/org/invite", &body, orgHeaders(who));
  if (!doc) return util::fail(doc.error());
  return OrgInviteReply{str(*doc, "role"), str(*doc, "expires"), str(*doc, "invite_code")};
}

util::Result<std::vector<OrgMember>> CoordinationClient::orgMembers(const OrgCredentials& who) const {
  auto doc = call("GET", "/org/members", nullptr, orgHeaders(who));
  if (!doc) return util::fail(doc.error());
  std::vector<OrgMember> out;
  const json* list = util::jfield(*doc, "members");
  // No list means no members, but a value of another type is an error; inside the list, entries
  // that aren't objects are skipped.
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return util::fail("coordination server: \"members\" is not a list");
  for (const auto& m : *list) {
    if (!m.is_object()) continue;
    out.push_back({str(m, "id"), str(m, "role"), str(m, "label")});
  }
  return out;
}

util::Status CoordinationClient::orgMemberRole(const OrgCredentials& who, const std::string& memberID,
                                               const std::string& role) const {
  json body = {{"member_id", memberID}, {"role", role}};
  auto doc = call("POST", "/org/member/role", &body, orgHeaders(who));
  if (!doc) return util::fail(doc.error());
  return {};
}

util::Status CoordinationClient::orgMemberRemove(const OrgCredentials& who, const std::string& memberID) const {
  json body = {{"member_id", memberID}};
  auto doc = call("POST", "/org/member/remove", &body, orgHeaders(who));
  if (!doc) return util::fail(doc.error());
  return {};
}

ProbeResult probeEndpoint(const std::string& url, std::chrono::milliseconds timeout) {
  ProbeResult out;
  // One deadline covers the whole chain: with 5000 ms, a first hop taking 4000 leaves about 1000
  // for the second.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string cur = url;
  for (int hop = 0; hop < 10; hop++) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      out.error = "timeout";
      return out;
    }
    net::ClientRequest req;
    req.url = cur;
    req.timeout = left;
    req.maxBody = 1u << 20;
    auto res = net::httpDo(req);
    if (!res) {
      out.error = res.error();
      return out;
    }
    // Kept from the latest reply, so a later hop that fails to connect leaves the earlier
    // redirect's status beside its error.
    out.status = res->status;
    bool redirect =
        res->status == 301 || res->status == 302 || res->status == 303 || res->status == 307 || res->status == 308;
    std::string loc = res->headers.get("Location");
    // A redirect status without a Location is final, and a 302 then counts as ok because it lies
    // within 200 to 399.
    if (!redirect || loc.empty()) {
      out.ok = res->status >= 200 && res->status <= 399;
      if (!out.ok) out.error = util::sprintf("HTTP %d", res->status);
      return out;
    }
    // Must be tested before the single slash, which would match too and append the new host to the
    // old origin as a path. Only the scheme is taken from the current URL.
    if (loc.starts_with("//")) {
      auto u = splitURL(cur);
      cur = (u ? u->scheme : std::string("https")) + ":" + loc;
    } else if (loc.starts_with("/")) {
      auto u = splitURL(cur);
      if (!u) break;
      cur = u->origin + loc;
    } else if (loc.find("://") != std::string::npos) {
      cur = loc;
    } else {
      // Relative to the current folder.
      auto u = splitURL(cur);
      if (!u) break;
      // From path "/a/b?x=1", Location "c" leads to "/a/c": the query is cut first so that a slash
      // inside it can't be taken for the folder's end. An empty path counts as "/".
      std::string path = cur.substr(u->origin.size());
      path = path.substr(0, path.find_first_of("?#"));
      size_t slash = path.rfind('/');
      cur = u->origin + (slash == std::string::npos ? "/" : path.substr(0, slash + 1)) + loc;
    }
  }
  out.ok = false;
  out.error = "stopped after 10 redirects";
  return out;
}

}  // namespace mesh
