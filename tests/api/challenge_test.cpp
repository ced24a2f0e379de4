// Challenges, attach tickets and the device key route.
#include <gtest/gtest.h>

#include "../identity/access_fixture.hpp"
#include "api/attach/challenge.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/timefmt.hpp"

using namespace identity_test;
using namespace std::chrono_literals;

namespace {

// Drives the challenge, verify and device key handlers by direct calls, with a recorder taking the
// answers, and checks the nonce and ticket tables behind them. The main path is: a challenge hands
// out a nonce, the device signs it, verify trades the signature for a ticket, and consumeTicket
// gives the device id back once. Those tables outlive a single test, so they are reset before and
// after each one. Tests about age install a fake clock and move it by hand instead of sleeping.
class ChallengeTest : public AccessFixture {
 protected:
  // The base fixture comes up first and goes down last, so both resets run within its lifetime.
  // Tests that compare exact table counts rely on starting from empty tables.
  void SetUp() override {
    AccessFixture::SetUp();
    api::resetChallengesForTest();
  }
  void TearDown() override {
    api::resetChallengesForTest();
    AccessFixture::TearDown();
  }

  // A device with a registered key: (id, token).
  std::pair<std::string, std::string> keyedDevice(const Ed25519Key& key) {
    // The key goes straight into the store, so the verification tests don't depend on the pubkey
    // route. The check below is an EXPECT because gtest's ASSERT macros can't be used in a
    // function that returns a value.
    auto [id, tok] = addDevice("phone");
    auto r = store->SetPubKey(id, key.publicB64());
    EXPECT_TRUE(r.set);
    return {id, tok};
  }

  // The handler is passed as a pointer, so no routing happens and the path is only a filler.
  // Without a token argument the request carries the owner's token; tests about a device must pass
  // that device's own.
  net::ResponseRecorder call(void (*h)(net::ResponseWriter&, net::Request&), const std::string& method,
                             const std::string& body, const std::string& token = kOwner) {
    auto r = req(method, "/x", token, "203.0.113.7:4000", body);
    net::ResponseRecorder w;
    h(w, r);
    return w;
  }

  static json bodyOf(const net::ResponseRecorder& w) { return json::parse(w.body()); }

  // Takes the raw signature and encodes it here. Tests that call verifyChallenge directly must do
  // the base64 step themselves.
  static std::string verifyBody(const std::string& id, const std::string& nonce, const std::string& sig) {
    return util::jsonEncode(json{{"device_id", id}, {"nonce", nonce}, {"sig", util::base64Encode(sig)}});
  }

  size_t auditCount(const std::string& action) {
    size_t n = 0;
    for (const auto& e : auditLog->entries()) n += e.Action == action;
    return n;
  }
};

TEST_F(ChallengeTest, SignatureOverTheNonceTextYieldsASingleUseTicket) {
  Ed25519Key key;
  auto [id, tok] = keyedDevice(key);

  auto ch = call(api::handleChallenge, "GET", "", tok);
  ASSERT_EQ(ch.status(), 200);
  json c = bodyOf(ch);
  std::string nonce = c["nonce"];
  // 32 bytes in padded base64 take 4 * ceil(32 / 3) = 44 characters.
  EXPECT_EQ(nonce.size(), 44u);
  EXPECT_EQ(util::base64Decode(nonce)->size(), 32u);
  EXPECT_EQ(c["expires"].get<int64_t>(), util::unixSeconds(util::now()) + 60);

  // The signed message is the 44-character text, not the 32 bytes it encodes.
  auto bytesSig = call(api::handleVerify, "POST", verifyBody(id, nonce, key.sign(*util::base64Decode(nonce))));
  EXPECT_EQ(bytesSig.body(), "{\"verified\":false}\n");
  // That attempt used the nonce up: the right signature now fails as well.
  auto late = call(api::handleVerify, "POST", verifyBody(id, nonce, key.sign(nonce)));
  EXPECT_EQ(late.body(), "{\"verified\":false}\n");

  // This nonce is issued under the caller name "test", yet the device's signature over it
  // verifies: the name given at issue need not match the device that signs.
  std::string n2 = api::issueChallenge("test");
  auto good = call(api::handleVerify, "POST", verifyBody(id, n2, key.sign(n2)));
  ASSERT_EQ(good.status(), 200);
  json g = bodyOf(good);
  EXPECT_TRUE(g["verified"].get<bool>());
  std::string ticket = g["ticket"];
  // 43 characters is what 32 bytes take in base64 without padding: 256 bits at 6 bits a character,
  // rounded up.
  EXPECT_EQ(ticket.size(), 43u);
  EXPECT_TRUE(util::base64UrlDecode(ticket));
  // The two failed attempts above left no such entry; only the successful one is counted.
  EXPECT_EQ(auditCount("auth.challenge-ok"), 1u);

  // The first use returns the device id and spends the ticket. A spent ticket and an empty one get
  // the same answer, an empty id with false.
  EXPECT_EQ(api::consumeTicket(ticket), std::make_pair(id, true));
  EXPECT_EQ(api::consumeTicket(ticket), std::make_pair(std::string(), false));
  EXPECT_EQ(api::consumeTicket(""), std::make_pair(std::string(), false));
}

TEST_F(ChallengeTest, VerifyRefusalsGiveNoDetail) {
  Ed25519Key key, other;
  auto [id, tok] = keyedDevice(key);
  auto [plainID, plainTok] = addDevice("no-key");
  util::FakeClock clock;
  util::ScopedClock use(clock);

  struct Case {
    const char* name;
    std::function<std::string()> body;
  };
  // Bodies are functions so that each nonce is issued when its case runs, not when the table is
  // built. The case that moves the clock comes last, and it issues its nonce before the 61 s step,
  // so only that nonce ages.
  std::vector<Case> cases = {
      {"unknown nonce", [&] { return verifyBody(id, util::base64Encode(std::string(32, 'x')), key.sign("x")); }},
      {"other key",
       [&] {
         auto n = api::issueChallenge("test");
         return verifyBody(id, n, other.sign(n));
       }},
      {"device without key",
       [&, p = plainID] {
         auto n = api::issueChallenge("test");
         return verifyBody(p, n, key.sign(n));
       }},
      {"unknown device",
       [&] {
         auto n = api::issueChallenge("test");
         return verifyBody("dev-nope", n, key.sign(n));
       }},
      {"signature not base64",
       [&] {
         auto n = api::issueChallenge("test");
         return util::jsonEncode(json{{"device_id", id}, {"nonce", n}, {"sig", "%%%"}});
       }},
      {"null body", [] { return std::string("null"); }},
      {"61 s old",
       [&] {
         auto n = api::issueChallenge("test");
         clock.advance(61s);
         return verifyBody(id, n, key.sign(n));
       }},
  };
  // Every refusal has the same status and body, so a client can't tell an unknown device from a
  // wrong key or an old nonce. A JSON null body belongs here too, unlike the malformed bodies
  // further down, which get 400.
  for (auto& c : cases) {
    auto w = call(api::handleVerify, "POST", c.body());
    EXPECT_EQ(w.status(), 200) << c.name;
    EXPECT_EQ(w.body(), "{\"verified\":false}\n") << c.name;
  }
  EXPECT_EQ(auditCount("auth.challenge-ok"), 0u);

  // A revoked device's signature no longer counts.
  auto n = api::issueChallenge("test");
  // The nonce is fresh and the signature is right, so the revocation is the only thing left that
  // can make this fail.
  ASSERT_TRUE(store->Revoke(id).found);
  EXPECT_FALSE(api::verifyChallenge(*store, id, n, util::base64Encode(key.sign(n))));

  EXPECT_EQ(call(api::handleVerify, "GET", "").status(), 405);
  EXPECT_EQ(call(api::handleVerify, "GET", "").body(), "method\n");
  // These cover an empty body, text that isn't JSON, JSON that isn't an object, and a field of the
  // wrong type.
  for (const char* bad : {"", "not json", "[1]", "{\"nonce\": 5}"}) {
    auto w = call(api::handleVerify, "POST", bad);
    EXPECT_EQ(w.status(), 400) << bad;
    EXPECT_EQ(w.body(), "bad request\n") << bad;
  }
}

TEST_F(ChallengeTest, TicketsExpireAfterThirtySeconds) {
  // With the clock standing still, the limit can be tested to the second: a ticket aged 30 s is
  // accepted and one aged 31 s is refused.
  util::FakeClock clock;
  util::ScopedClock use(clock);
  std::string t = api::issueTicket("dev-a");
  clock.advance(30s);
  EXPECT_TRUE(api::consumeTicket(t).second);  // exactly 30 s is still valid
  std::string t2 = api::issueTicket("dev-a");
  clock.advance(31s);
  EXPECT_FALSE(api::consumeTicket(t2).second);
  EXPECT_EQ(api::ticketCountForTest(), 0u);  // refused tickets are gone too
}

TEST_F(ChallengeTest, TablesAreCappedAndDropTheOldest) {
  // Each nonce gets its own caller name, so the cap per caller never applies and only the total
  // cap is tested. Five more than the cap are issued, which drops indexes 0 to 4 and makes
  // nonces[5] the oldest one left.
  std::vector<std::string> nonces;
  for (size_t i = 0; i < api::kMaxChallenges + 5; ++i)
    nonces.push_back(api::issueChallenge("caller-" + std::to_string(i)));
  EXPECT_EQ(api::challengeCountForTest(), api::kMaxChallenges);

  Ed25519Key key;
  // The device is added after the nonces were issued, which works because a nonce isn't tied to a
  // device until it is verified.
  auto [id, tok] = keyedDevice(key);
  // The first five went to make room; the sixth and the newest remain.
  EXPECT_FALSE(api::verifyChallenge(*store, id, nonces[4], util::base64Encode(key.sign(nonces[4]))));
  EXPECT_TRUE(api::verifyChallenge(*store, id, nonces[5], util::base64Encode(key.sign(nonces[5]))));
  EXPECT_TRUE(api::verifyChallenge(*store, id, nonces.back(), util::base64Encode(key.sign(nonces.back()))));

  std::vector<std::string> tickets;
  // Three tickets over the cap push out indexes 0 to 2, so tickets[3] is the oldest survivor and
  // still names "dev-3".
  for (size_t i = 0; i < api::kMaxAttachTickets + 3; ++i)
    tickets.push_back(api::issueTicket("dev-" + std::to_string(i)));
  EXPECT_EQ(api::ticketCountForTest(), api::kMaxAttachTickets);
  EXPECT_FALSE(api::consumeTicket(tickets[2]).second);
  EXPECT_EQ(api::consumeTicket(tickets[3]), std::make_pair(std::string("dev-3"), true));
}

// One token flooding the challenge route only pushes out its own oldest
// challenges: a keyed device's outstanding challenge still verifies.
TEST_F(ChallengeTest, AFloodFromOneCallerCannotStarveAnother) {
  Ed25519Key key;
  auto [id, tok] = keyedDevice(key);
  auto mine = call(api::handleChallenge, "GET", "", tok);
  std::string nonce = bodyOf(mine)["nonce"];
  std::vector<std::string> flood;
  // The flood is larger than the whole table. If only the total cap existed, the device's nonce,
  // being the oldest, would be the first to go.
  for (size_t i = 0; i < api::kMaxChallenges + 100; ++i)
    flood.push_back(bodyOf(call(api::handleChallenge, "GET", "", kOwner))["nonce"]);
  // The flooder is held to its own cap; the extra one is the keyed device's challenge.
  EXPECT_EQ(api::challengeCountForTest(), api::kMaxChallengesPerCaller + 1);
  EXPECT_TRUE(api::verifyChallenge(*store, id, nonce, util::base64Encode(key.sign(nonce))));
  // The flooder keeps its newest ones.
  EXPECT_FALSE(api::verifyChallenge(*store, id, flood.front(), util::base64Encode(key.sign(flood.front()))));
  EXPECT_TRUE(api::verifyChallenge(*store, id, flood.back(), util::base64Encode(key.sign(flood.back()))));
}

TEST_F(ChallengeTest, ExpiredEntriesAreSweptByTheNextIssue) {
  util::FakeClock clock;
  util::ScopedClock use(clock);
  // Each pass issues one challenge and one ticket, giving ten of each. After 61 s both kinds are
  // past their limits, so the next issue leaves only the new entry; without the sweep the counts
  // would be 11.
  for (int i = 0; i < 10; ++i) api::issueChallenge("test"), api::issueTicket("d");
  clock.advance(61s);
  api::issueChallenge("test");
  api::issueTicket("d");
  EXPECT_EQ(api::challengeCountForTest(), 1u);
  EXPECT_EQ(api::ticketCountForTest(), 1u);
}

TEST_F(ChallengeTest, PubkeyIsSetOnceByTheDeviceItself) {
  Ed25519Key key, other;
  auto [id, tok] = addDevice("phone");
  std::string body = util::jsonEncode(json{{"pubkey", key.publicB64()}});

  // The owner's token doesn't belong to a device, so there is nothing to attach a key to and the
  // answer is 404.
  auto owner = call(api::handleDevicePubkey, "POST", body, kOwner);
  EXPECT_EQ(owner.status(), 404);
  EXPECT_EQ(owner.body(), "per-device token required\n");

  // Sending the same key again succeeds, so a client may safely retry, but only the first call
  // writes an audit entry. A different key gets 409 below and leaves the stored one as it was.
  for (int i = 0; i < 2; ++i) {
    auto w = call(api::handleDevicePubkey, "POST", body, tok);
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(w.body(), "{\"ok\":true,\"device_id\":\"" + id + "\"}\n");
  }
  EXPECT_EQ(auditCount("auth.pubkey-set"), 1u);
  EXPECT_EQ(store->Get(id)->PubKeyB64, key.publicB64());

  auto again = call(api::handleDevicePubkey, "POST", util::jsonEncode(json{{"pubkey", other.publicB64()}}), tok);
  EXPECT_EQ(again.status(), 409);
  EXPECT_EQ(again.body(), "pubkey already set\n");
  EXPECT_EQ(store->Get(id)->PubKeyB64, key.publicB64());
}

TEST_F(ChallengeTest, PubkeyShapeTable) {
  auto [id, tok] = addDevice("phone");
  // A key whose standard encoding holds "+" and "/", rewritten in the
  // URL-safe alphabet.
  std::string raw(32, '\xfb');
  // Three 0xfb bytes encode as "+/v7", so the text is sure to hold both characters that differ
  // between the alphabets. After the replacement it starts "-_v7", and the alphabet is the only
  // thing wrong with it.
  std::string urlSafe = util::base64Encode(raw);
  std::replace(urlSafe.begin(), urlSafe.end(), '+', '-');
  std::replace(urlSafe.begin(), urlSafe.end(), '/', '_');
  struct Case {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {util::jsonEncode(json{{"pubkey", util::base64Encode(std::string(31, 'k'))}}), 400, "invalid pubkey\n"},
      {util::jsonEncode(json{{"pubkey", util::base64Encode(std::string(33, 'k'))}}), 400, "invalid pubkey\n"},
      {util::jsonEncode(json{{"pubkey", urlSafe}}), 400, "invalid pubkey\n"},
      {util::jsonEncode(json{{"pubkey", ""}}), 400, "invalid pubkey\n"},
      {"null", 400, "invalid pubkey\n"},
      {"{\"pubkey\": 7}", 400, "bad request\n"},
      {"nope", 400, "bad request\n"},
      {"{\"pubkey\":\"" + std::string(5000, 'A') + "\"}", 400, "bad request\n"},
  };
  // Lengths 31 and 33 sit on either side of the accepted 32 bytes. The 5000-character body is
  // valid JSON but gets "bad request" rather than "invalid pubkey", so it is turned away before
  // its key is judged.
  for (const auto& c : cases) {
    auto w = call(api::handleDevicePubkey, "POST", c.body, tok);
    EXPECT_EQ(w.status(), c.status) << c.body.substr(0, 60);
    EXPECT_EQ(w.body(), c.text) << c.body.substr(0, 60);
  }
  EXPECT_EQ(call(api::handleDevicePubkey, "GET", "", tok).status(), 405);
  EXPECT_TRUE(store->Get(id)->PubKeyB64.empty());
}

TEST_F(ChallengeTest, TicketComesOnlyFromItsSubprotocolEntry) {
  auto r = net::makeRequest("GET", "/api/attach?id=s1&ticket=fromquery", "", "127.0.0.1:1");
  EXPECT_EQ(api::wsTicketFromRequest(r), "");
  r.headers.add("Sec-WebSocket-Protocol", "quorvel-token.abc");
  // The entry is looked for across repeated headers and comma-separated lists, with the spaces
  // around each item ignored. The token entry and "other" are passed over, and the first of the
  // two tickets wins.
  r.headers.add("Sec-WebSocket-Protocol", " other , quorvel-ticket.T1 ,quorvel-ticket.T2");
  EXPECT_EQ(api::wsTicketFromRequest(r), "T1");
  auto e = net::makeRequest("GET", "/api/attach", "", "127.0.0.1:1");
  e.headers.add("Sec-WebSocket-Protocol", "quorvel-ticket.");
  // A bare prefix gives the same empty string as no entry at all, which consumeTicket refuses.
  EXPECT_EQ(api::wsTicketFromRequest(e), "");
}

}  // namespace
