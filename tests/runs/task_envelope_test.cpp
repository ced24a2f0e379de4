// Companion task envelopes: the verification steps in order, the preface and
// the refusal of a second use.
#include <gtest/gtest.h>

#include "runs/task_envelope.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace runs {
namespace {

// Signs JSON payloads with the test signer and feeds the tokens to the envelope verifier, checking
// which error each defect gives. A token is the encoded payload, a dot and the encoded signature.
// The tests start from one valid payload and change a single thing, with the time passed in as a
// fixed number so that the limits can be hit to the second.
constexpr int64_t kNow = 1'800'000'000;

class EnvelopeTest : public ::testing::Test {
 protected:
  // The used-envelope memory is cleared before each test, since several tests sign the same base
  // payload.
  void SetUp() override { resetTrevaskReplayForTest(); }
  const std::string owner = trevaskTaskOwner("device-token");

  json payload() {
    return json{{"v", 1},
                {"harness_id", "opencode"},
                {"title", "T"},
                {"workspace", "/w"},
                {"task", "fix it"},
                {"risk", "low"},
                {"policy", {{"max_minutes", 90}, {"approval_mode", "tarvik"}}},
                {"owner", owner},
                {"issued_unix", kNow},
                {"expiry_unix", kNow + 60},
                {"nonce", "n1"}};
  }
  std::string sign(const json& p) { return signTrevaskEnvelopeForTest(p.dump()); }
  // An empty string means accepted. Acceptance also uses the token up, so a second call with it
  // gives a different answer.
  std::string err(const std::string& token, int64_t now = kNow) {
    auto r = verifyTrevaskTaskEnvelope(token, owner, now);
    return r ? "" : r.error();
  }
};

TEST_F(EnvelopeTest, VerificationSteps) {
  std::string good = sign(payload());
  auto dot = good.find('.');
  std::string p1 = good.substr(0, dot), p2 = good.substr(dot + 1);
  // Still valid base64url but one byte short, so it fails as a wrong signature and not as a
  // malformed one.
  std::string sig31 = util::base64UrlEncode(util::base64UrlDecode(p2)->substr(0, 31));
  // The added space leaves the JSON valid but changes the signed bytes, so the old signature no
  // longer fits.
  std::string changed = util::base64UrlEncode(payload().dump() + " ");
  // Properly signed, so it passes the signature check and fails only because the payload is not an
  // object.
  auto array = signTrevaskEnvelopeForTest("[1]");
  // The last character of a 32-byte signature carries two unused bits.
  std::string noncanon = p2;
  // 32 bytes are 256 bits, while 43 characters carry 258. The last character's two low bits are
  // therefore zero, and moving to the next character sets one of them without changing the decoded
  // bytes.
  noncanon.back() = noncanon.back() == 'A' ? 'B' : char(noncanon.back() + 1);
  struct Case {
    std::string token, want;
  } cases[] = {
      {p1 + p2, "bad envelope"},
      {good + ".x", "bad envelope"},
      {p1 + "=." + p2, "bad envelope payload"},
      {p1 + "." + p2 + "=", "bad envelope signature"},
      {p1 + "." + noncanon, "bad envelope signature"},
      {p1 + "." + sig31, "invalid envelope signature"},
      {changed + "." + p2, "invalid envelope signature"},
      {array, "bad envelope json"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.token), c.want) << c.token;
}

TEST_F(EnvelopeTest, PayloadSizeLimit) {
  json p = payload();
  std::string base = p.dump();
  // The base already counts the two characters of "n1", hence the + 2: base - 2 + (32768 - base +
  // 2) = 32768.
  p["nonce"] = std::string(32768 - base.size() + 2, 'n');  // exactly 32,768 bytes
  ASSERT_EQ(p.dump().size(), 32768u);
  EXPECT_EQ(err(sign(p)), "");
  p["nonce"] = p["nonce"].get<std::string>() + "n";
  EXPECT_EQ(err(sign(p)), "bad envelope payload");
}

// The limits are inclusive: an envelope is good in its expiry second, may be issued up to 30
// seconds ahead, and may ask for 120 minutes but not 0 or 121. The approval mode is
// case-sensitive.
TEST_F(EnvelopeTest, TimeOwnerAndPolicy) {
  struct Case {
    std::function<void(json&)> change;
    int64_t now;
    std::string want;
  } cases[] = {
      {[](json& p) { p["expiry_unix"] = kNow; }, kNow, ""},
      {[](json& p) { p["expiry_unix"] = kNow - 1; }, kNow, "expired or foreign envelope"},
      {[](json& p) { p["issued_unix"] = kNow + 30; }, kNow, ""},
      {[](json& p) { p["issued_unix"] = kNow + 31; }, kNow, "expired or foreign envelope"},
      {[](json& p) { p["v"] = 2; }, kNow, "expired or foreign envelope"},
      {[](json& p) { p["owner"] = trevaskTaskOwner("other-token"); }, kNow, "expired or foreign envelope"},
      {[](json& p) { p["policy"]["max_minutes"] = 0; }, kNow, "invalid envelope policy"},
      {[](json& p) { p["policy"]["max_minutes"] = 121; }, kNow, "invalid envelope policy"},
      {[](json& p) { p["policy"]["max_minutes"] = 120; }, kNow, ""},
      {[](json& p) { p["policy"]["approval_mode"] = "Tarvik"; }, kNow, "invalid envelope policy"},
  };
  int i = 0;
  for (const auto& c : cases) {
    json p = payload();
    p["nonce"] = "n" + std::to_string(i++);  // a fresh signature each time
    c.change(p);
    EXPECT_EQ(err(sign(p), c.now), c.want) << p.dump();
  }
}

TEST_F(EnvelopeTest, ASecondUseIsRefused) {
  std::string token = sign(payload());
  EXPECT_EQ(err(token), "");
  // Time and owner are the same as in the first call, so only the earlier acceptance can cause the
  // refusal.
  EXPECT_EQ(err(token), "envelope already used");
}

TEST_F(EnvelopeTest, PrefaceAndDurations) {
  json p = payload();
  p["policy"]["max_minutes"] = 120;
  auto e = verifyTrevaskTaskEnvelope(sign(p), owner, kNow);
  ASSERT_TRUE(e) << e.error();
  std::string t = taskWithTrevaskPolicy(*e);
  EXPECT_TRUE(t.starts_with("[TARVIK AUTHORIZATION ENVELOPE]\nWorkspace: /w\n")) << t;
  EXPECT_NE(t.find("Maximum task window: 2h0m0s\n\n[USER TASK]\nfix it"), std::string::npos) << t;
  // The hour part appears from 60 minutes on: 45 gives 45m0s, 90 gives 1h30m0s.
  EXPECT_EQ(minutesDuration(1), "1m0s");
  EXPECT_EQ(minutesDuration(45), "45m0s");
  EXPECT_EQ(minutesDuration(60), "1h0m0s");
  EXPECT_EQ(minutesDuration(90), "1h30m0s");
}

}  // namespace
}  // namespace runs
