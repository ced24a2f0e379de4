#pragma once
// The client of the coordination server: pairing codes, fleet invites,
// organisations, and the control plane's health probes. It only calls the
// server; every call is JSON over HTTPS with a deadline, and only status 200
// counts as success.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/http.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace mesh {

// A hung server must not hold a pairing start or a command for long.
inline constexpr std::chrono::milliseconds kCoordinationTimeout{15000};
inline constexpr std::chrono::milliseconds kProbeTimeout{5000};

// The base URL: `flag` (the last "--broker" value) when given, else
// QUORVEL_BETA_BROKER when non-empty (unchanged), else the build's default,
// which is empty unless the build sets one.
std::string brokerURL(const std::optional<std::string>& flag = std::nullopt);
// The build's default coordination server ("" unless the build sets one).
std::string builtInBrokerURL();
// Refuses an empty URL (the error names QUORVEL_BETA_BROKER and --broker),
// a scheme other than http(s), and plain "http://" to anything but a
// loopback host: codes, auth keys and member tokens travel in these bodies.
util::Status checkBrokerURL(const std::string& url);

struct PairStartRequest {
  std::string AgentPubkey;
  std::string Hostname;
  std::string Account;    // optional
  std::string Invite;     // optional
  std::string FleetJoin;  // optional
};
struct PairStartReply {
  std::string pairing_id;
  std::string code;
  std::string agent_preauth_key;
  std::string control_url;
  std::string tenant;
  std::string member_token;
  std::string account;
  std::string role;
};
struct FleetInviteReply {
  std::string fleet_join;
  std::string tenant;
};
struct OrgInitReply {
  std::string account;
  std::string member_token;
  std::string member_id;
};
struct OrgInviteReply {
  std::string role;
  std::string expires;  // as the server sent it (a JSON number is given in decimal)
  std::string invite_code;
};
struct OrgMember {
  std::string id;
  std::string role;
  std::string label;
};
// The headers of every org call after "/org/init".
struct OrgCredentials {
  std::string account;
  std::string memberToken;
};

class CoordinationClient {
 public:
  // An error when `baseURL` fails `checkBrokerURL`.
  static util::Result<CoordinationClient> create(std::string baseURL,
                                                 std::chrono::milliseconds timeout = kCoordinationTimeout);

  const std::string& baseURL() const { return base_; }

  util::Result<PairStartReply> pairStart(const PairStartRequest& req) const;
  util::Status agentReady(const std::string& pairingID, const std::string& tailnetIP) const;
  // `sigB64`: standard base64 Ed25519 signature over "qz-fleet-invite|<pub>|<ts>".
  util::Result<FleetInviteReply> fleetInvite(const std::string& agentPub, int64_t ts, const std::string& sigB64) const;
  util::Result<OrgInitReply> orgInit(const std::string& label) const;
  util::Result<OrgInviteReply> orgInvite(const OrgCredentials& who, const std::string& role, const std::string& label,
                                         int ttlMinutes) const;
  util::Result<std::vector<OrgMember>> orgMembers(const OrgCredentials& who) const;
  util::Status orgMemberRole(const OrgCredentials& who, const std::string& memberID, const std::string& role) const;
  util::Status orgMemberRemove(const OrgCredentials& who, const std::string& memberID) const;

  // One call: `body` (null for none) as JSON; the reply object on status 200,
  // else the reply's "error" text, or a line naming the status.
  util::Result<json> call(const std::string& method, const std::string& path, const json* body,
                          const net::Headers& extra = {}) const;

 private:
  CoordinationClient(std::string base, std::chrono::milliseconds timeout) : base_(std::move(base)), timeout_(timeout) {}
  std::string base_;
  std::chrono::milliseconds timeout_;
};

// The message a fleet invite signs.
std::string fleetInviteMessage(const std::string& agentPub, int64_t ts);

// A GET of `url` with redirects followed: ok when the final status is 200 to
// 399 within the deadline.
struct ProbeResult {
  bool ok = false;
  int status = 0;
  std::string error;
};
ProbeResult probeEndpoint(const std::string& url, std::chrono::milliseconds timeout = kProbeTimeout);

}  // namespace mesh
