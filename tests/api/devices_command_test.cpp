// `agent devices ...` on the registry file, and its effect on a running
// server's token checks.
#include "api/identity/devices_command.hpp"
#include "../identity/access_fixture.hpp"
#include "re2/re2.h"

using identity_test::AccessFixture;

namespace {

// Runs the devices command inside the test process on the same registry file that the fixture's
// `store` has open, so `store` plays the part of the running server. A test calls run(), which
// returns the exit status and leaves the printed text in `out`, and then asks `store` through
// tokenOK or Get what the server now makes of the device. The two sides share nothing but the
// file, so a change counts once the open store has picked it up from there.
class DevicesCommandTest : public AccessFixture {
 protected:
  int run(std::vector<std::string> args) {
    // Emptied first, so that exact comparisons see the text of this call alone.
    out.clear();
    return api::runDevices(args, &out);
  }
  std::string out;
};

TEST_F(DevicesCommandTest, AddPrintsATokenTheServerAccepts) {
  ASSERT_EQ(run({"add", "-", "phone"}), 0);
  std::string id, token;
  ASSERT_TRUE(RE2::FullMatch(out, "id=(dev-[A-Za-z0-9_-]{8})\ntoken=([A-Za-z0-9_-]{43})\n", &id, &token)) << out;
  // The running server's store sees the new device at its next token check.
  EXPECT_TRUE(identity::tokenOK(*store, token)) << out;
  ASSERT_TRUE(store->Get(id)) << out;
  EXPECT_EQ(store->Get(id)->Label, "phone");
  // "devices.json" holds no usable token.
  EXPECT_EQ(util::readFile(devicesPath).value().find(token), std::string::npos);

  ASSERT_EQ(run({"add"}), 0);
  ASSERT_TRUE(RE2::PartialMatch(out, "id=(dev-[^\n]+)", &id));
  // `token` is still the first device's, because the match above filled in just `id`. The check
  // also shows that a second add leaves the first token valid.
  ASSERT_TRUE(identity::tokenOK(*store, token));  // re-reads the file
  ASSERT_TRUE(store->Get(id));
  EXPECT_EQ(store->Get(id)->Label, "manual");
}

TEST_F(DevicesCommandTest, AddWithAKnownKeyReissuesTheToken) {
  identity_test::Ed25519Key key;
  ASSERT_EQ(run({"add", key.publicB64(), "tablet"}), 0);
  std::string id1, tok1, id2, tok2;
  ASSERT_TRUE(RE2::FullMatch(out, "id=(\\S+)\ntoken=(\\S+)\n", &id1, &tok1));
  // The same key without a label: the device keeps its id, and the new token replaces the old one,
  // which stops working at once.
  ASSERT_EQ(run({"add", key.publicB64()}), 0);
  ASSERT_TRUE(RE2::FullMatch(out, "id=(\\S+)\ntoken=(\\S+)\n", &id2, &tok2));
  EXPECT_EQ(id1, id2);
  EXPECT_FALSE(identity::tokenOK(*store, tok1));
  EXPECT_TRUE(identity::tokenOK(*store, tok2));
}

TEST_F(DevicesCommandTest, RevokeTakesEffectInTheRunningServer) {
  auto [id, token] = addDevice("phone");
  ASSERT_TRUE(identity::tokenOK(*store, token));  // marks it seen: the server has unwritten data
  ASSERT_EQ(run({"revoke", id}), 0);
  EXPECT_EQ(out, "revoked " + id + "\n");
  EXPECT_FALSE(identity::tokenOK(*store, token));
  // The server's later flush keeps the revocation.
  ASSERT_TRUE(store->flushSeen());
  // A new store reads the file afresh, so this proves what the flush wrote. Writing back the older
  // in-memory record would have made the device active again.
  EXPECT_TRUE(identity::IdentityStore(devicesPath).Get(id)->Revoked);
  EXPECT_FALSE(identity::tokenOK(*store, token));
}

TEST_F(DevicesCommandTest, ListTrustAndErrors) {
  auto [id, token] = addDevice("laptop");
  ASSERT_EQ(run({"trust", id}), 0);
  EXPECT_EQ(out, "trusted " + id + "\n");
  EXPECT_TRUE(store->Get(id)->Trusted);
  // No arguments at all means the same as "list".
  ASSERT_EQ(run({}), 0);
  std::string created = store->Get(id)->Created;
  EXPECT_EQ(out, id + "  active    laptop            created=" + created + " seen= ip= haspub=false [TRUSTED]\n");
  ASSERT_EQ(run({"untrust", id}), 0);
  EXPECT_EQ(out, "untrusted " + id + "\n");
  ASSERT_EQ(run({"revoke", id}), 0);
  ASSERT_EQ(run({"list", "ignored"}), 0);
  // The state fills ten columns, "active" with four spaces and "REVOKED" with three, so the labels
  // line up.
  EXPECT_EQ(out, id + "  REVOKED   laptop            created=" + created + " seen= ip= haspub=false\n");

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string text;
  };
  // Status 2 is for a malformed command, 1 for a well-formed one that names an unknown device.
  const Case cases[] = {
      {{"revoke"}, 2, "usage: agent devices revoke <id>\n"},
      {{"trust"}, 2, "usage: agent devices trust <id>\n"},
      {{"untrust"}, 2, "usage: agent devices untrust <id>\n"},
      {{"revoke", "dev-none"}, 1, "no such device dev-none\n"},
      {{"trust", "dev-none"}, 1, "no such device dev-none\n"},
      {{"frobnicate"}, 2, "usage: agent devices list|revoke <id>|trust <id>|untrust <id>|add <pubkeyB64|-> <label>\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args), c.code) << c.text;
    EXPECT_EQ(out, c.text);
  }
}

TEST_F(DevicesCommandTest, FailedWriteExitsOne) {
  ASSERT_TRUE(util::ensureDir(devicesPath));  // the registry path is a folder
  EXPECT_EQ(run({"add", "-", "x"}), 1);
  EXPECT_EQ(out.rfind("add failed: ", 0), 0u) << out;
}

}  // namespace
