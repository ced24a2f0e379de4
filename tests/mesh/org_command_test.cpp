// `agent org` against the fake coordination server: usage errors, the
// requests each sub-command sends, what is saved and printed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "mesh/fake_broker_process.hpp"
#include "mesh/org_command.hpp"
#include "mesh/org_files.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/statepaths.hpp"

namespace {

// Runs the org sub-commands in-process and checks the exit code, the captured text and the
// requests the fake server recorded. SetUp gives each test its own state folder and points the
// command at the server; credentials saved there by one org call are picked up by later calls in
// the same test. Every org call clears the output first, so a check sees just the latest run. Exit
// codes are 0 for success, 1 for a failed request and 2 for a usage error.
class OrgCommandTest : public ::testing::Test {
 protected:
  // The account and token variables are unset so that credentials can come only from files in the
  // test's folder. The broker URL ends in extra slashes on purpose: requests must still be
  // recorded under plain paths such as /org/init.
  void SetUp() override {
    ASSERT_TRUE(broker.ok());
    dir = std::filesystem::temp_directory_path() /
          ("org-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    set("XDG_STATE_HOME", dir.string());
    set("QUORVEL_BETA_BROKER", broker.url() + "//");
    set("QUORVEL_BETA_ACCOUNT", std::nullopt);
    set("QUORVEL_BETA_MEMBER_TOKEN", std::nullopt);
    ASSERT_TRUE(util::ensureDir(util::baseStateDir()));
  }
  void TearDown() override {
    env_.clear();
    std::filesystem::remove_all(dir);
  }
  // Overrides are held by pointer, so growth of the vector moves the pointers and not the override
  // objects. Passing nullopt unsets the variable.
  void set(const std::string& k, std::optional<std::string> v) {
    env_.emplace_back(std::make_unique<env::ScopedOverride>(k, std::move(v)));
  }
  int org(std::vector<std::string> args) {
    out.clear();
    return mesh::runOrg(args, &out);
  }
  // The recorded body is itself a JSON string and needs its own parse. If no request reached the
  // path the result is null, so a comparison on one of its fields fails instead of crashing.
  json lastBody(const std::string& path) {
    auto r = broker.requestsTo(path);
    return r.empty() ? json() : json::parse(r.back()["body"].get<std::string>());
  }

  meshtest::FakeBrokerProcess broker;
  std::filesystem::path dir;
  std::string out;
  std::vector<std::unique_ptr<env::ScopedOverride>> env_;
};

TEST_F(OrgCommandTest, UsageErrorsExitTwoWithoutARequest) {
  for (auto args : std::vector<std::vector<std::string>>{{}, {"bogus"}}) {
    EXPECT_EQ(org(args), 2);
    EXPECT_TRUE(out.starts_with("usage: agent org <init|invite|members|role|remove> [flags]\n")) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 6);
  }
  EXPECT_EQ(org({"role", "--member", "m-1"}), 2);
  EXPECT_EQ(out, "usage: agent org role --member <id> --role <member|admin|owner>\n");
  // Here --member is the last argument and has no value, which must count as a missing member id.
  EXPECT_EQ(org({"role", "--role", "admin", "--member"}), 2) << "a flag without a value is absent";
  EXPECT_EQ(org({"remove"}), 2);
  EXPECT_EQ(out, "usage: agent org remove --member <id>\n");
  // Checked after all the calls above, so it shows that each of them was rejected before anything
  // was sent.
  EXPECT_TRUE(broker.requests().empty());
}

TEST_F(OrgCommandTest, InitSavesTheMembershipAndLaterCallsCarryIt) {
  ASSERT_EQ(org({"init", "--label", "boss"}), 0) << out;
  auto init = broker.requestsTo("/org/init");
  ASSERT_EQ(init.size(), 1u);
  // No membership exists yet, so init must go out without credentials. The account and token read
  // back below are the values later requests have to carry.
  EXPECT_FALSE(init[0]["headers"].contains("x-qz-account"));
  EXPECT_FALSE(init[0]["headers"].contains("x-qz-member-token"));
  EXPECT_EQ(lastBody("/org/init")["label"], "boss");
  std::string account = util::readFile(mesh::accountFilePath()).value_or("");
  std::string token = mesh::loadMemberToken();
  ASSERT_FALSE(account.empty());
  ASSERT_FALSE(token.empty());
  struct stat st {};
  ASSERT_EQ(::stat(mesh::memberTokenPath().c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone,
  // since the file holds the member token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(out.find("Org created \xE2\x80\x94 you are the OWNER (member_id: "), std::string::npos) << out;
  EXPECT_NE(out.find("\n    " + account + "\n"), std::string::npos) << out;

  // Bad optional flags do not stop an invite: "ten" is no number and is sent as 0, and --role
  // without a value falls back to "member".
  ASSERT_EQ(org({"invite", "--ttl-min", "ten", "--role"}), 0) << out;
  auto inv = lastBody("/org/invite");
  EXPECT_EQ(inv["ttl_minutes"], 0);
  EXPECT_EQ(inv["role"], "member");
  EXPECT_TRUE(out.starts_with("Invite (role=member, one-time, expires ")) << out;
  EXPECT_NE(out.find("  set QUORVEL_BETA_INVITE=inv-"), std::string::npos) << out;

  ASSERT_EQ(org({"members"}), 0) << out;
  EXPECT_TRUE(out.starts_with("1 member(s):\n  m-")) << out;
  EXPECT_NE(out.find("owner   boss\n"), std::string::npos) << out;

  std::string id = "m-1";
  ASSERT_EQ(org({"role", "--member", id, "--role", "admin"}), 0) << out;
  EXPECT_EQ(out, "Role updated.\n");
  ASSERT_EQ(org({"remove", "--member", id}), 0) << out;
  EXPECT_EQ(out, "Member removed.\n");
  for (const char* p : {"/org/invite", "/org/members", "/org/member/role", "/org/member/remove"}) {
    auto r = broker.requestsTo(p);
    ASSERT_FALSE(r.empty()) << p;
    EXPECT_EQ(r.back()["headers"].value("x-qz-account", ""), account) << p;
    EXPECT_EQ(r.back()["headers"].value("x-qz-member-token", ""), token) << p;
  }
}

TEST_F(OrgCommandTest, FailuresAndOddReplies) {
  ASSERT_TRUE(broker.scenario({{"routes", {{"/org/init", {{"status", 500}, {"body", {{"error", "db down"}}}}}}}}));
  EXPECT_EQ(org({"init"}), 1);
  EXPECT_EQ(out, "org init failed (500): db down\n");
  // A failed init must not leave a token behind that later commands would send.
  EXPECT_FALSE(std::filesystem::exists(mesh::memberTokenPath()));

  // The list holds a bare number and a member whose role is a number, two shapes the command has
  // to survive.
  ASSERT_TRUE(broker.scenario(
      {{"routes", {{"/org/members", {{"status", 200}, {"body", {{"members", {7, {{"id", "m-9"}, {"role", 3}}}}}}}}}}}));
  ASSERT_EQ(org({"members"}), 0);
  // Both entries are counted, but only the object gets a row. Its numeric role prints as blank:
  // "m-9" is padded by 11 to 14 columns, then come a gap of 2, an empty role column of 6 and
  // another gap of 2.
  EXPECT_EQ(out, "2 member(s):\n  m-9" + std::string(11 + 2 + 6 + 2, ' ') + "\n");

  set("QUORVEL_BETA_BROKER", "http://127.0.0.1:1");
  // When no reply arrives the exit code is also 1, but the message has no status in brackets,
  // unlike the 500 case above.
  EXPECT_EQ(org({"members"}), 1);
  EXPECT_TRUE(out.starts_with("org members failed: ")) << out;
}

}  // namespace
