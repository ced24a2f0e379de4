// The pairing start and claim routes against the fake coordination server:
// the window they share, the claim's matching rules and counters, and what a
// claim registers, audits and announces.
#include <chrono>
#include <filesystem>

#include "../identity/access_fixture.hpp"
#include "api/identity/pair_routes.hpp"
#include "mesh/agent_key.hpp"
#include "mesh/coordination.hpp"
#include "mesh/discovery.hpp"
#include "mesh/fake_broker_process.hpp"
#include "mesh/pair_window.hpp"
#include "notify/notifier.hpp"
#include "util/json.hpp"
#include "util/statepaths.hpp"

using identity_test::AccessFixture;
using identity_test::Ed25519Key;

namespace {

// Calls the start and claim handlers directly and records their responses, while a fake broker
// process takes the requests that start sends out. A successful start saves a window with a code,
// and a claim is matched against that saved window, so a test opens one before it claims. Claims
// change the window's failure count, the device registry, the audit log and the notifier, which
// are then read back. The notifier belongs to the whole process, so its events are compared with
// an earlier count.
class PairRoutesTest : public AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    setEnv("XDG_STATE_HOME", dir.file("xdg"));
    setEnv("QUORVEL_BETA_AGENT_KEY", dir.file("state/agent_ed25519"));
    setEnv("QUORVEL_BETA_PAIR_WINDOW", dir.file("state/pair_window.json"));
    setEnv("QUORVEL_BETA_ACCOUNT", std::nullopt);
    setEnv("QUORVEL_BETA_INVITE", std::nullopt);
    ASSERT_TRUE(broker.ok());
    setEnv("QUORVEL_BETA_BROKER", broker.url());
    ASSERT_TRUE(util::ensureDir(util::baseStateDir()));
    // The start route takes this PC's mesh address from this file and answers 409 once it is gone.
    ASSERT_TRUE(util::writeFileAtomic(mesh::meshIPPath(), "100.64.0.9", 0644));
  }

  net::ResponseRecorder start(const std::string& query = "") {
    auto r = req("POST", "/api/pair/start" + query, kOwnerToken());
    net::ResponseRecorder w;
    api::handlePairStart(w, r);
    return w;
  }
  net::ResponseRecorder claim(const json& body, const std::string& remote = "203.0.113.7:4000") {
    // A null body is sent as a lone opening brace, which gives the handler JSON it cannot decode.
    auto r = req("POST", "/pair/device", "", remote, body.is_null() ? "{" : util::jsonEncode(body));
    net::ResponseRecorder w;
    api::handlePairDevice(w, r);
    return w;
  }
  static std::string kOwnerToken() { return identity_test::kOwner; }
  // Uses EXPECT because a fatal assertion cannot return from a function that has a result.
  std::string openCode() {
    auto w = start();
    EXPECT_EQ(w.code(), 200) << w.body();
    return json::parse(w.body()).value("code", "");
  }
  std::vector<std::string> auditActions() {
    std::vector<std::string> out;
    for (const auto& e : auditLog->entries()) out.push_back(e.Action);
    return out;
  }

  meshtest::FakeBrokerProcess broker;
};

TEST_F(PairRoutesTest, SecondStartAnswersTheOpenWindowWithoutTheServerAndFreshReplacesIt) {
  auto first = start();
  ASSERT_EQ(first.code(), 200) << first.body();
  EXPECT_EQ(first.headers().get("Cache-Control"), "no-store");
  auto a = json::parse(first.body());
  std::string code = a["code"];
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(a["qr_payload"], broker.url() + "/q?code=" + code);
  EXPECT_EQ(a["agent_pub"], mesh::agentPubB64());
  EXPECT_EQ(a["agent_ip"], "100.64.0.9");
  auto ready = broker.requestsTo("/pair/agent-ready");
  ASSERT_EQ(ready.size(), 1u);
  auto readyBody = json::parse(ready[0]["body"].get<std::string>());
  EXPECT_EQ(readyBody["AgentTailnetIP"], "100.64.0.9");
  auto startBody = json::parse(broker.requestsTo("/pair/start")[0]["body"].get<std::string>());
  EXPECT_EQ(startBody["AgentPubkey"], mesh::agentPubB64());
  EXPECT_FALSE(startBody.contains("Account"));

  auto second = start();
  ASSERT_EQ(second.code(), 200);
  auto b = json::parse(second.body());
  EXPECT_EQ(b["code"], code);
  // The second answer is built from the saved window and leaves out the address. The broker's
  // count staying at one shows that it was not asked again.
  EXPECT_FALSE(b.contains("agent_ip"));
  EXPECT_EQ(broker.requestsTo("/pair/start").size(), 1u) << "no second server call";

  auto fresh = start("?fresh=1");
  ASSERT_EQ(fresh.code(), 200);
  EXPECT_EQ(broker.requestsTo("/pair/start").size(), 2u);
  EXPECT_EQ(json::parse(fresh.body())["code"].get<std::string>(), mesh::readPairWindow()->Code);
}

TEST_F(PairRoutesTest, StartFailuresInTheOrderChecked) {
  struct Case {
    const char* name;
    json scenario;
    int status;
    const char* body;
  };
  // Codes of five and seven characters sit on either side of the accepted six.
  const Case cases[] = {
      {"5-char code", {{"/pair/start", {{"code_length", 5}}}}, 502, "pairing service returned an invalid code\n"},
      {"7-char code", {{"/pair/start", {{"code_length", 7}}}}, 502, "pairing service returned an invalid code\n"},
      {"start refused", {{"/pair/start", {{"status", 500}}}}, 502, "could not create pairing code\n"},
      {"ready refused", {{"/pair/agent-ready", {{"status", 503}}}}, 502, "could not publish this PC for pairing\n"},
  };
  for (const auto& c : cases) {
    // Route settings stay until replaced, so both are reset before each case. Otherwise the 500 on
    // start would hide the 503 on agent-ready that comes after it.
    ASSERT_TRUE(
        broker.scenario({{"routes", {{"/pair/start", json::object()}, {"/pair/agent-ready", json::object()}}}}));
    ASSERT_TRUE(broker.scenario({{"routes", c.scenario}}));
    auto w = start("?fresh=1");
    EXPECT_EQ(w.code(), c.status) << c.name;
    EXPECT_EQ(w.body(), c.body) << c.name;
    EXPECT_FALSE(mesh::readPairWindow()) << c.name;
  }
  // The failures above left no window, so this start cannot be answered from one and has to look
  // for the address.
  std::filesystem::remove(mesh::meshIPPath());
  auto w = start();
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(w.body(), "PC mesh address is not ready; reconnect Tarvik on this PC and try again\n");
  auto r = req("GET", "/api/pair/start", kOwnerToken());
  net::ResponseRecorder g;
  api::handlePairStart(g, r);
  EXPECT_EQ(g.code(), 405);
}

TEST_F(PairRoutesTest, AHungServerEndsTheStartAtTheClientDeadline) {
  // The reply is held back for 60 seconds, so the handler can answer in time only by giving up on
  // its own.
  ASSERT_TRUE(broker.scenario({{"routes", {{"/pair/start", {{"delay_ms", 60000}, {"status", 200}}}}}}));
  auto t0 = std::chrono::steady_clock::now();
  auto w = start();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(w.code(), 502);
  EXPECT_EQ(w.body(), "could not create pairing code\n");
  // The limit is tied to the client's own timeout, with five seconds to spare for a slow machine.
  EXPECT_LT(took, mesh::kCoordinationTimeout + std::chrono::seconds(5));
}

TEST_F(PairRoutesTest, AccountAndInviteTravelWithTheStart) {
  // Spaces and the newline around the file's value are trimmed before it is sent. Below, the
  // environment variable wins over the file, and a blank invite is left out of the request.
  ASSERT_TRUE(util::writeFileAtomic(util::joinPath(util::baseStateDir(), ".account"), "  acct-file\n", 0600));
  ASSERT_EQ(start().code(), 200);
  auto body = json::parse(broker.requestsTo("/pair/start")[0]["body"].get<std::string>());
  EXPECT_EQ(body["Account"], "acct-file");
  setEnv("QUORVEL_BETA_ACCOUNT", "acct-env");
  setEnv("QUORVEL_BETA_INVITE", "   ");
  ASSERT_EQ(start("?fresh=1").code(), 200);
  body = json::parse(broker.requestsTo("/pair/start")[1]["body"].get<std::string>());
  EXPECT_EQ(body["Account"], "acct-env");
  EXPECT_FALSE(body.contains("Invite"));
}

TEST_F(PairRoutesTest, ClaimWithAKeyRepairsTheSameDeviceAndLocksOutOtherKeys) {
  std::string code = openCode();
  Ed25519Key k, l;
  auto events = notify::processNotifier().list().size();

  // The field names differ in case from one claim to the next, as in PUBKEY and Pubkey, and are
  // accepted alike.
  auto first = claim({{"code", code}, {"PUBKEY", k.publicB64()}, {"label", "Pixel"}});
  ASSERT_EQ(first.code(), 200) << first.body();
  auto a = json::parse(first.body());
  EXPECT_EQ(a["agent_ed25519_pub"], mesh::agentPubB64());
  ASSERT_TRUE(store->TokenDevice(a["token"].get<std::string>()));
  auto dev = store->Get(a["device_id"]);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->InstallID, "device");
  EXPECT_EQ(dev->PubKeyB64, k.publicB64());

  // The first key to claim holds the window. Another key is refused despite the right code, and
  // the attempt counts as a failure.
  auto other = claim({{"Code", code}, {"Pubkey", l.publicB64()}});
  EXPECT_EQ(other.code(), 401);
  EXPECT_EQ(other.body(), "pairing not open or bad code\n");
  EXPECT_EQ(mesh::readPairWindow()->Fails, 1);

  auto again = claim({{"Code", code}, {"Pubkey", k.publicB64()}, {"Label", "Pixel 8"}});
  ASSERT_EQ(again.code(), 200) << again.body();
  auto b = json::parse(again.body());
  // The same key in the same window gets its device back with a new token and label. The old token
  // stops working at once.
  EXPECT_EQ(b["device_id"], a["device_id"]);
  EXPECT_NE(b["token"], a["token"]);
  EXPECT_FALSE(store->TokenDevice(a["token"].get<std::string>())) << "the old token is replaced";
  EXPECT_EQ(store->Get(a["device_id"])->Label, "Pixel 8");
  EXPECT_EQ(auditActions(), (std::vector<std::string>{"device.pair", "device.repair"}));

  auto list = notify::processNotifier().list();
  // Two successful claims add at least two events. The refused one shows up in neither the audit
  // list above nor the last event here.
  ASSERT_GE(list.size(), events + 2);
  EXPECT_EQ(list.back().Type, "connection");
  EXPECT_EQ(list.back().Summary, "Connection \xC2\xB7 Pixel 8 connected");
}

TEST_F(PairRoutesTest, AFirstClaimDoesNotTakeOverADeviceThatAlreadyHoldsTheKey) {
  Ed25519Key k;
  auto existing = store->Register(k.publicB64(), "old phone", "", std::nullopt, true);
  ASSERT_TRUE(existing.err);
  ASSERT_TRUE(store->SetTrusted(existing.device.ID, true).found);
  std::string code = openCode();
  auto w = claim({{"Code", code}, {"Pubkey", k.publicB64()}});
  ASSERT_EQ(w.code(), 200);
  // Holding the same key is not enough to repair a device. In a newly opened window the first
  // claim registers a new one and leaves the trusted device alone.
  EXPECT_NE(json::parse(w.body())["device_id"], existing.device.ID);
  EXPECT_TRUE(store->TokenDevice(existing.token)) << "the trusted device keeps its token";
}

TEST_F(PairRoutesTest, EighthFailureClosesTheWindow) {
  std::string code = openCode();
  // Picked so that the wrong code cannot happen to be the real one.
  std::string wrong = code == "AAAAAA" ? "BBBBBB" : "AAAAAA";
  std::string lower = code;
  // The cast matters because tolower is undefined for negative char values.
  for (auto& c : lower) c = (char)std::tolower((unsigned char)c);
  // The first failure uses the real code in lower case, which shows that case counts. If the code
  // has no letters the two are equal, and the wrong code is used instead.
  for (int i = 1; i <= 7; i++) {
    // Each failure from its own address, so the address lockout stays out of the way.
    auto w = claim({{"Code", i == 1 && lower != code ? lower : wrong}}, "203.0.113." + std::to_string(i) + ":1");
    ASSERT_EQ(w.code(), 401);
  }
  ASSERT_TRUE(mesh::readPairWindow());
  EXPECT_EQ(mesh::readPairWindow()->Fails, 7);
  // The eighth failure deletes the window file, so even the right code is refused afterwards from
  // an address that has not failed before.
  EXPECT_EQ(claim({{"Code", wrong}}, "203.0.113.8:1").code(), 401);
  EXPECT_FALSE(std::filesystem::exists(mesh::pairWindowPath()));
  EXPECT_EQ(claim({{"Code", code}}, "203.0.113.9:1").code(), 401);
}

TEST_F(PairRoutesTest, BadClaimsAndTheWindowsCount) {
  std::string code = openCode();
  auto bad = claim(json());  // undecodable
  EXPECT_EQ(bad.code(), 400);
  EXPECT_EQ(bad.body(), "bad request\n");
  EXPECT_EQ(claim({{"Code", ""}}).code(), 400);
  auto key = claim({{"Code", code}, {"Pubkey", "not base64!"}});
  EXPECT_EQ(key.code(), 400);
  EXPECT_EQ(key.body(), "invalid pubkey\n");
  // Valid base64, but 31 bytes where an Ed25519 public key has 32.
  EXPECT_EQ(claim({{"Code", code}, {"Pubkey", util::base64Encode(std::string(31, 'x'))}}).body(), "invalid pubkey\n");
  // More than a claim can hold is said to be too large, not malformed.
  EXPECT_EQ(claim({{"Code", code}, {"Label", std::string(200 << 10, 'x')}}).code(), 413);
  // Six bad requests so far, and none was counted. A wrong code and a second key are what use up
  // the eight failures.
  EXPECT_EQ(mesh::readPairWindow()->Fails, 0) << "bad input does not count against the window";
  // A claim without a key closes the window.
  auto w = claim({{"Code", code}, {"Label", std::string("\x01\x02\x7f", 3)}});
  ASSERT_EQ(w.code(), 200);
  EXPECT_EQ(store->Get(json::parse(w.body())["device_id"])->Label, "device");
  EXPECT_FALSE(mesh::readPairWindow());
}

TEST(PairLabel, CleaningTable) {
  struct Case {
    std::string in, want;
  };
  // Control bytes are dropped one at a time, so an escape sequence loses its first byte and keeps
  // [31m. The cap counts characters: 39 letters and one accented letter make 40, though they take
  // 41 bytes. Each byte that is not valid UTF-8 becomes U+FFFD, so the cut-off pair E2 82 gives
  // two. The literals are split after the hex escapes because a following b would be read as
  // another hex digit.
  const Case cases[] = {
      {"", "device"},
      {"\x01\t\n\x7f", "device"},
      {"Pixel\x1b[31m 8", "Pixel[31m 8"},
      {std::string(50, 'a'), std::string(40, 'a')},
      {std::string(39, 'a') + "\xC3\xA9xyz", std::string(39, 'a') + "\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::cleanPairLabel(c.in), c.want) << c.in;
}

}  // namespace
