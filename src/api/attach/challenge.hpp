#pragma once
// Proof of key possession before a terminal attach: a device with a
// registered Ed25519 key signs a fresh nonce and receives a short-lived,
// single-use attach ticket bound to its id.
//
// Both tables live in memory only, each with its own lock, and are capped:
// when full, issuing a new entry drops the oldest one, so a flood of
// challenge requests cannot grow the process without bound. Each caller (a
// token) holds at most kMaxChallengesPerCaller challenges, its own oldest
// dropped beyond that, so one token's flood cannot push out the challenge a
// keyed device is about to answer.
#include <cstddef>
#include <string>
#include <utility>

#include "net/http.hpp"

namespace identity {
class IdentityStore;
}

namespace api {

inline constexpr size_t kMaxChallenges = 4096;
inline constexpr size_t kMaxAttachTickets = 4096;
inline constexpr size_t kMaxChallengesPerCaller = 32;

// A fresh nonce (32 random bytes, standard base64 with padding), valid for
// 60 s and usable once, counted against `caller` (any stable key of who
// asked); empty when the random source fails.
std::string issueChallenge(const std::string& caller);
// Consumes the nonce (whatever the outcome) and checks the signature
// (standard base64) over the nonce text itself by the device's key in
// `registry`.
bool verifyChallenge(identity::IdentityStore& registry, const std::string& deviceID, const std::string& nonce,
                     const std::string& sigB64);
// A fresh ticket (32 random bytes, URL-safe base64 without padding) for the
// device, valid for 30 s and usable once; empty when the random source fails.
std::string issueTicket(const std::string& deviceID);
// (device id, true) for a known, unexpired ticket, which is used up by the
// call; (empty, false) otherwise.
std::pair<std::string, bool> consumeTicket(const std::string& ticket);
// The rest of the first "quorvel-ticket." subprotocol entry; empty for none.
std::string wsTicketFromRequest(const net::Request& r);

void handleChallenge(net::ResponseWriter& w, net::Request& r);
void handleVerify(net::ResponseWriter& w, net::Request& r);
void handleDevicePubkey(net::ResponseWriter& w, net::Request& r);

// Tests: entries held now, and an empty start.
size_t challengeCountForTest();
size_t ticketCountForTest();
void resetChallengesForTest();

}  // namespace api
