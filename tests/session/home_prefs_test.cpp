// Home views, the home policy and the preferences file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "session/prefs.hpp"
#include "session/session.hpp"
#include "session/session_home.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/statepaths.hpp"

namespace session {
namespace {

// All three normalisers trim blanks and ignore case; they differ in what an unknown value becomes.
// For a home it is the empty string.
TEST(HomeNormalize, Tables) {
  for (auto [in, want] : std::vector<std::pair<const char*, const char*>>{
           {" Both ", "both"}, {"TERMINAL", "terminal"}, {"chat", "chat"}, {"sideways", ""}, {"", ""}})
    EXPECT_EQ(normalizeHome(in), want) << in;
  // Unknown and empty policies fall back to "akilli", so the result can be used as it stands.
  for (auto [in, want] : std::vector<std::pair<const char*, const char*>>{
           {" ORTAK ", "ortak"}, {"ayri", "ayri"}, {"akilli", "akilli"}, {"fancy", "akilli"}, {"", "akilli"}})
    EXPECT_EQ(normalizeHomePolicy(in), want) << in;
  // The strict form returns an empty string instead of falling back, which lets a caller tell a
  // bad value from a real "akilli".
  for (auto [in, want] : std::vector<std::pair<const char*, const char*>>{
           {" Akilli", "akilli"}, {"ortak", "ortak"}, {"fancy", ""}, {"", ""}})
    EXPECT_EQ(normalizeHomePolicyStrict(in), want) << in;
}

// The policy decides how much the role counts: a chat role gives "chat" under "akilli" and "ayri",
// but "both" under "ortak". Without a role, "akilli" gives "both" for a codex harness and
// "terminal" for a powershell provider.
TEST(HomeDerive, PolicyRoleAndHarness) {
  struct Case {
    const char *policy, *role, *harness, *provider, *want;
  } cases[] = {
      {"akilli", "chat", "codex", "", "chat"},
      {"akilli", "", "codex", "", "both"},
      {"akilli", "", "", "powershell", "terminal"},
      {"akilli", " Chat ", "", "", "chat"},
      {"ayri", "", "codex", "", "terminal"},
      {"ayri", "chat", "codex", "", "chat"},
      {"ortak", "", "", "", "both"},
      {"fancy", "", "", "claude", "both"},
      {"ortak", "chat", "", "", "both"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(deriveSessionHome(c.policy, c.role, c.harness, c.provider), c.want)
        << c.policy << "/" << c.role << "/" << c.harness << "/" << c.provider;
}

// An invalid value must leave both the home and the homeManual flag alone; a valid one is stored
// normalised and sets the flag.
TEST(HomeManual, SetHomePinsAValidValue) {
  Session s;
  s.record().update([&](session::RunInfo& rec) { rec.home = "terminal"; });
  SetHome(s, "sideways");
  EXPECT_EQ(HomeValue(s), "terminal");
  EXPECT_FALSE(s.record().get().homeManual);
  SetHome(s, " Both ");
  EXPECT_EQ(s.record().get().home, "both");
  EXPECT_TRUE(s.record().get().homeManual);
  // An identity change no longer derives the home.
  s.setIdentity("", "", "chat", "");
  // Under "akilli" a chat role would derive "chat", so "both" still standing shows the pin held.
  EXPECT_EQ(HomeValue(s), "both");
  Session empty;
  EXPECT_EQ(HomeValue(empty), "both");
}

// Gives each test its own state directory. The cached policy outlives a test, so it is dropped on
// both sides.
class PrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/prefs-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    xdg_.emplace("XDG_STATE_HOME", dir_);
    resetPrefsCacheForTest();
  }
  void TearDown() override {
    resetPrefsCacheForTest();
    xdg_.reset();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // A failed ASSERT leaves only this helper; the calling test carries on. The cached policy is not
  // touched.
  void store(const std::string& text) {
    ASSERT_TRUE(util::ensureDir(util::baseStateDir()));
    ASSERT_TRUE(util::writeFileAtomic(prefsPath(), text));
  }
  std::string dir_;
  // Optional, so the override can start once dir_ exists and end before the directory is deleted.
  std::optional<env::ScopedOverride> xdg_;
};

// The key matches in any case; a wrong type, broken JSON or a missing file gives "akilli".
TEST_F(PrefsTest, StoredPolicyIsNormalised) {
  struct Case {
    const char *file, *want;
  } cases[] = {{R"({"session_home_policy":" ORTAK "})", "ortak"},
               {R"({"session_home_policy":"fancy"})", "akilli"},
               {R"({"Session_Home_Policy":"ayri"})", "ayri"},
               {R"({"session_home_policy":5})", "akilli"},
               {"broken", "akilli"},
               {nullptr, "akilli"}};
  for (const auto& c : cases) {
    // Without this, later rows would read the policy cached by the first.
    resetPrefsCacheForTest();
    ::unlink(prefsPath().c_str());
    if (c.file) store(c.file);
    EXPECT_EQ(currentHomePolicy(), c.want) << (c.file ? c.file : "(missing)");
  }
}

TEST_F(PrefsTest, ReadOnceThenCached) {
  store(R"({"session_home_policy":"ayri"})");
  EXPECT_EQ(loadPrefs(), "ayri");
  store(R"({"session_home_policy":"ortak"})");  // another program's change
  EXPECT_EQ(loadPrefs(), "ayri");
}

TEST_F(PrefsTest, SaveWritesAnIndentedPrivateFileAndTheCache) {
  EXPECT_EQ(loadPrefs(), "akilli");
  // The load above cached "akilli", so the "ortak" read next shows that saving refreshes the
  // cache.
  ASSERT_TRUE(savePrefs(" Ortak"));
  EXPECT_EQ(loadPrefs(), "ortak");
  EXPECT_EQ(*util::readFile(prefsPath()), "{\n  \"session_home_policy\": \"ortak\"\n}");
  struct stat st;
  ASSERT_EQ(::stat(prefsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  struct stat dst;
  ASSERT_EQ(::stat(util::baseStateDir().c_str(), &dst), 0);
  EXPECT_EQ(dst.st_mode & 0777, 0700u);
  // Forces the next load to come from the file.
  resetPrefsCacheForTest();
  EXPECT_EQ(loadPrefs(), "ortak");
}

// The cache may change only once the write has succeeded, or memory and disk would disagree.
TEST_F(PrefsTest, AFailedSaveKeepsTheCachedPolicy) {
  store(R"({"session_home_policy":"ayri"})");
  EXPECT_EQ(loadPrefs(), "ayri");
  // "prefs.json" is a folder now: the rename cannot replace it.
  ASSERT_EQ(::unlink(prefsPath().c_str()), 0);
  ASSERT_EQ(::mkdir(prefsPath().c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((prefsPath() + "/x").c_str(), 0700), 0);
  EXPECT_FALSE(savePrefs("ortak"));
  EXPECT_EQ(loadPrefs(), "ayri");
}

}  // namespace
}  // namespace session
