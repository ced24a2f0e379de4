// Which transcript belongs to a session, with a temporary home folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "chat/transcript_location.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "transcript_fixture.hpp"
#include "util/env.hpp"
#include "util/strings.hpp"

using namespace chatfx;
namespace fs = std::filesystem;

namespace {
constexpr const char* kUUID = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kUUID2 = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";

util::WallTime at(int64_t secs) { return util::WallTime(std::chrono::seconds(secs)); }

void touch(const std::string& path, int64_t secs, int64_t nanos = 0) {
  fs::create_directories(fs::path(path).parent_path());
  if (!fs::exists(path)) appendText(path, claudeUser("x") + "\n");
  struct timespec ts[2] = {{secs, long(nanos)}, {secs, long(nanos)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

std::string rollout(const std::string& id, const std::string& cwd, const std::string& originator = "codex-tui") {
  return json{{"type", "session_meta"},
              {"payload", {{"id", id}, {"cwd", cwd}, {"originator", originator}, {"source", originator == "codex-tui" ? "cli" : "exec"}}}}
      .dump();
}

class ChatLocation : public ::testing::Test {
 protected:
  TempDir home;
  env::ScopedOverride homeEnv{"HOME", home.path};
  session::ManagerPtr m = session::NewManager();

  session::SessionPtr add(const std::string& id, const std::string& harness, const std::string& provider,
                          util::WallTime born, const std::string& recorded = "") {
    auto s = std::make_shared<session::Session>();
    s->ID = id;
    s->Shell = "bash";
    s->HarnessID = harness;
    s->Provider = provider;
    s->Workspace = home / "proj";
    s->ptyBornAt = born;
    s->TranscriptPath = recorded;
    EXPECT_TRUE(m->adopt(s));
    return s;
  }
};
}  // namespace

TEST_F(ChatLocation, RecordedPathMustLieInsideARoot) {
  std::string claude = home / ".claude/projects/p";
  fs::create_directories(claude);
  fs::create_directories(home / "Documents");
  std::string outside = home / "Documents/secret.jsonl";
  appendText(outside, "{}\n");
  ASSERT_EQ(::symlink(outside.c_str(), (claude + "/link.jsonl").c_str()), 0);
  ASSERT_EQ(::symlink((home.path + "/Documents").c_str(), (claude + "/docs").c_str()), 0);

  struct {
    std::string recorded;
    bool found;
  } cases[] = {
      {claude + "/A.JSONL", true},
      {"  " + claude + "/missing.jsonl  ", true},  // not looked at beyond its place
      {claude + "/a.json", false},
      {outside, false},
      {home / ".claude/../x.jsonl", false},
      {claude + "/link.jsonl", false},        // a symlink out of the root
      {claude + "/docs/secret.jsonl", false},  // a folder symlink out of it
      {claude + "/noext", false},
  };
  for (const auto& c : cases) {
    auto s = add("s", "claude-code", "claude", {}, c.recorded);
    auto loc = chat::resolveTranscript(s);
    EXPECT_EQ(loc.found, c.found) << c.recorded;
    if (c.found) EXPECT_EQ(loc.path, std::string(util::trimSpace(c.recorded)));
    m->Remove("s");
  }
}

TEST_F(ChatLocation, DiscoveryTakesTheNewestFileWrittenAfterTheConsoleStarted) {
  std::string a = home / ".claude/projects/p/a.jsonl";
  std::string b = home / ".claude/projects/p/b.jsonl";
  std::string c = home / ".claude/projects/q/c.jsonl";
  touch(a, 2000, 5);
  touch(b, 2000, 5);
  touch(c, 999);
  // Never started: nothing.
  auto never = add("0", "claude-code", "claude", {});
  EXPECT_EQ(chat::discoverTranscript(*m, never), "");
  // Equal times: the first in match order.
  auto s = add("1", "", "claude", at(1000));
  EXPECT_EQ(chat::discoverTranscript(*m, s), a);
  // A nanosecond later wins; files older than the console never do.
  touch(b, 2000, 6);
  EXPECT_EQ(chat::discoverTranscript(*m, s), b);
  auto late = add("2", "claude-code", "claude", at(3000));
  EXPECT_EQ(chat::discoverTranscript(*m, late), "");

  // Adoption records it; another live session's file is not taken until that
  // session closes.
  auto loc = chat::adoptTranscript(*m, s);
  EXPECT_TRUE(loc.found);
  EXPECT_EQ(loc.path, b);
  EXPECT_EQ(s->TranscriptPath, b);
  auto other = add("3", "claude-code", "claude", at(1000));
  EXPECT_EQ(chat::discoverTranscript(*m, other), a);
  {
    std::lock_guard lk(s->mu);
    s->closed = true;
  }
  EXPECT_EQ(chat::discoverTranscript(*m, other), b);
}

TEST_F(ChatLocation, AListingSharesOneScanYetNoTwoSessionsTakeOneFile) {
  std::string a = home / ".claude/projects/p/a.jsonl";
  std::string b = home / ".claude/projects/p/b.jsonl";
  touch(a, 2000);
  touch(b, 2001);
  chat::transcriptScan scan;
  auto s1 = add("1", "claude-code", "claude", at(1000));
  auto s2 = add("2", "claude-code", "claude", at(1000));
  auto s3 = add("3", "claude-code", "claude", at(1000));
  EXPECT_EQ(chat::adoptTranscript(*m, s1, &scan).path, b);
  EXPECT_EQ(chat::adoptTranscript(*m, s2, &scan).path, a);
  EXPECT_FALSE(chat::adoptTranscript(*m, s3, &scan).found);
  // The scan holds what it saw: a file written later waits for the next one.
  touch(home / ".claude/projects/p/c.jsonl", 2002);
  EXPECT_FALSE(chat::adoptTranscript(*m, s3, &scan).found);
  EXPECT_TRUE(chat::adoptTranscript(*m, s3).found);
}

TEST_F(ChatLocation, HarnessDecidesThePattern) {
  touch(home / ".gemini/tmp/h/chats/session.jsonl", 2000);
  touch(home / ".grok/sessions/x/y/chat_history.jsonl", 2000);
  EXPECT_EQ(chat::discoverTranscript(*m, add("1", "agy", "gemini", at(1000))), "");
  EXPECT_EQ(chat::discoverTranscript(*m, add("2", "", "gemini", at(1000))), home / ".gemini/tmp/h/chats/session.jsonl");
  EXPECT_EQ(chat::discoverTranscript(*m, add("3", "GROK", "", at(1000))), home / ".grok/sessions/x/y/chat_history.jsonl");
  EXPECT_EQ(chat::discoverTranscript(*m, add("4", "bash", "", at(1000))), "");
}

TEST_F(ChatLocation, CodexSessionKeepsToItsOwnRollouts) {
  std::string dir = home / ".codex/sessions/2025/01/02";
  fs::create_directories(dir);
  std::string foreign = dir + "/rollout-a-" + kUUID + ".jsonl";
  std::string exec = dir + "/rollout-b.jsonl";
  std::string notUUID = dir + "/rollout-c.jsonl";
  std::string own = dir + "/rollout-d-" + kUUID2 + ".jsonl";
  writeLines(foreign, {rollout(kUUID, "/elsewhere")});
  writeLines(exec, {rollout(kUUID, home / "proj", "codex_exec")});
  writeLines(notUUID, {rollout("not-a-uuid", home / "proj")});
  touch(foreign, 3000);
  touch(exec, 3000);
  touch(notUUID, 3000);

  auto s = add("1", "", "openai", at(1000), foreign);
  // Only rollouts of other runs exist: the recorded one is cleared and
  // nothing is found.
  EXPECT_FALSE(chat::adoptTranscript(*m, s).found);
  EXPECT_EQ(s->TranscriptPath, "");

  writeLines(own, {json{{"type", "session_meta"},
                        {"payload", {{"id", kUUID2}, {"cwd", home.path + "/proj/"}, {"source", " CLI "}}}}
                       .dump()});
  touch(own, 2000);
  {
    std::lock_guard lk(s->mu);
    s->TranscriptPath = foreign;
  }
  auto loc = chat::adoptTranscript(*m, s);
  EXPECT_TRUE(loc.found);
  EXPECT_EQ(loc.path, own);
  EXPECT_EQ(s->TranscriptPath, own);
  // Recorded and proven: answered as it is.
  EXPECT_EQ(chat::adoptTranscript(*m, s).path, own);
}
