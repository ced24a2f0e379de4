// Which transcript belongs to a session, with a temporary home folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>

#include "chat/tool_steps.hpp"
#include "chat/transcript_location.hpp"
#include "chat/transcript_pages.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "session/session_start.hpp"
#include "transcript_fixture.hpp"
#include "util/env.hpp"
#include "util/strings.hpp"

using namespace chatfx;
namespace fs = std::filesystem;

namespace {
constexpr const char* kUUID = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kUUID2 = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";

util::WallTime at(int64_t secs) { return util::WallTime(std::chrono::seconds(secs)); }

// The folder Claude Code keeps a working folder's conversations in: the
// folder's path with every character but letters and digits made a dash.
std::string projectName(std::string path) {
  for (char& c : path)
    if (!std::isalnum((unsigned char)c)) c = '-';
  return path;
}

void touch(const std::string& path, int64_t secs, int64_t nanos = 0) {
  fs::create_directories(fs::path(path).parent_path());
  if (!fs::exists(path)) appendText(path, claudeUser("x") + "\n");
  struct timespec ts[2] = {{secs, long(nanos)}, {secs, long(nanos)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

std::string rollout(const std::string& id, const std::string& cwd, const std::string& originator = "codex-tui") {
  return json{
      {"type", "session_meta"},
      {"payload",
       {{"id", id}, {"cwd", cwd}, {"originator", originator}, {"source", originator == "codex-tui" ? "cli" : "exec"}}}}
      .dump();
}

class ChatLocation : public ::testing::Test {
 protected:
  TempDir home;
  env::ScopedOverride homeEnv{"HOME", home.path};
  session::ManagerPtr m = session::NewManager();
  std::string workspace = home / "proj";
  // A transcript of the sessions' working folder.
  std::string conv(const std::string& file) const {
    return home / (".claude/projects/" + projectName(workspace) + "/" + file);
  }

  session::SessionPtr add(const std::string& id, const std::string& harness, const std::string& provider,
                          util::WallTime born, const std::string& recorded = "", session::PtyPtr console = nullptr) {
    session::SessionOptions start = sesstest::bornAt(born);
    start.console.live = std::move(console);
    auto s = std::make_shared<session::Session>(start);
    s->ID = id;
    s->Shell = "bash";
    s->record().update([&](session::RunInfo& rec) {
      rec.harnessId = harness;
      rec.provider = provider;
      rec.workspace = workspace;
    });
    s->record().update([&](session::RunInfo& rec) { rec.transcriptPath = recorded; });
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
      {claude + "/link.jsonl", false},         // a symlink out of the root
      {claude + "/docs/secret.jsonl", false},  // a folder symlink out of it
      {claude + "/noext", false},
  };
  for (const auto& c : cases) {
    auto s = add("s", "claude-code", "claude", {}, c.recorded);
    auto loc = chat::resolveTranscript(s);
    EXPECT_EQ(loc.found, c.found) << c.recorded;
    if (c.found) { EXPECT_EQ(loc.path, std::string(util::trimSpace(c.recorded))); }
    m->Remove("s");
  }
}

TEST_F(ChatLocation, DiscoveryTakesTheNewestFileWrittenAfterTheConsoleStarted) {
  std::string a = conv("a.jsonl");
  std::string b = conv("b.jsonl");
  std::string c = conv("c.jsonl");
  touch(a, 2000, 5);
  touch(b, 2000, 5);
  touch(c, 999);
  // Never started: nothing.
  auto never = add("0", "claude-code", "claude", {});
  EXPECT_EQ(chat::discoverTranscript(*m, never), "");
  // Equal times: the first in match order.
  sesstest::IdleConsole console;
  auto s = add("1", "", "claude", at(1000), "", console.pty);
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
  EXPECT_EQ(s->record().get().transcriptPath, b);
  auto other = add("3", "claude-code", "claude", at(1000));
  EXPECT_EQ(chat::discoverTranscript(*m, other), a);
  ASSERT_TRUE(s->markPTYExited(console.pty));
  EXPECT_EQ(chat::discoverTranscript(*m, other), b);
}

TEST_F(ChatLocation, AListingSharesOneScanYetNoTwoSessionsTakeOneFile) {
  std::string a = conv("a.jsonl");
  std::string b = conv("b.jsonl");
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
  touch(conv("c.jsonl"), 2002);
  EXPECT_FALSE(chat::adoptTranscript(*m, s3, &scan).found);
  EXPECT_TRUE(chat::adoptTranscript(*m, s3).found);
}

TEST_F(ChatLocation, AClaudeSessionLooksOnlyInItsOwnProjectFolder) {
  // A session in the home folder while another project's conversation is
  // the newest file of all.
  workspace = home.path;
  std::string demo = home / (".claude/projects/" + projectName(home / "demo") + "/d.jsonl");
  touch(demo, 3000);
  auto s = add("1", "claude-code", "claude", at(1000));
  EXPECT_EQ(chat::discoverTranscript(*m, s), "");
  EXPECT_FALSE(chat::adoptTranscript(*m, s).found);
  EXPECT_EQ(s->record().get().transcriptPath, "");
  // Its own folder's conversation is found, even when older than the other.
  std::string own = conv("o.jsonl");
  touch(own, 2000);
  EXPECT_EQ(chat::discoverTranscript(*m, s), own);
  m->Remove("1");

  // A working folder reached through a link: the tool names the folder after
  // the real path.
  fs::create_directories(home / "real/work");
  ASSERT_EQ(::symlink((home / "real/work").c_str(), (home / "linked").c_str()), 0);
  workspace = home / "linked";
  std::string real = home / (".claude/projects/" + projectName(home / "real/work") + "/r.jsonl");
  touch(real, 2500);
  EXPECT_EQ(chat::discoverTranscript(*m, add("2", "claude-code", "claude", at(1000))), real);
  m->Remove("2");

  // The folder a hook named stays a place to look once its file is gone
  // from view (recorded out of the roots' reach here by a link).
  workspace = home / "elsewhere";
  std::string hooked = home / (".claude/projects/" + projectName(home / "hooked") + "/h.jsonl");
  touch(hooked, 2600);
  auto h = add("3", "claude-code", "claude", at(1000),
               home / (".claude/projects/" + projectName(home / "hooked") + "/gone.jsonl"));
  EXPECT_EQ(chat::discoverTranscript(*m, h), hooked);
  // ... but never a file that another live session holds.
  auto holder = add("4", "claude-code", "claude", at(1000), hooked);
  EXPECT_EQ(chat::discoverTranscript(*m, h), "");
  (void)holder;
}

TEST_F(ChatLocation, TranscriptsOpenOnlyInsideTheirRoot) {
  std::string dir = home / ".claude/projects/p";
  fs::create_directories(dir);
  fs::create_directories(home / "Documents");
  std::string inside = dir + "/t.jsonl", outside = home / "Documents/secret.jsonl";
  writeLines(inside, {claudeUser("inside")});
  writeLines(outside, {claudeUser("outside")});
  std::string link = dir + "/link.jsonl";
  ASSERT_EQ(::symlink(inside.c_str(), link.c_str()), 0);
  auto opens = [](const std::string& p) {
    int fd = chat::openTranscript(p);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  };
  EXPECT_TRUE(opens(inside));
  EXPECT_TRUE(opens(link));  // a link that stays inside
  auto page = chat::readTranscriptPage(link, 0, 0);
  ASSERT_EQ(page.turns.size(), 1u);

  // The link is swapped for one that leads out, after it was vetted.
  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  EXPECT_FALSE(opens(link));
  page = chat::readTranscriptPage(link, 0, 0);
  EXPECT_TRUE(page.turns.empty());
  EXPECT_NE(page.error, "");
  // So is a folder on the way.
  fs::rename(dir, home / ".claude/projects/moved");
  ASSERT_EQ(::symlink((home / "Documents").c_str(), dir.c_str()), 0);
  EXPECT_FALSE(opens(dir + "/secret.jsonl"));
  EXPECT_TRUE(chat::parseTranscriptRange(dir + "/secret.jsonl", 0, 0, 0).turns.empty());
  EXPECT_TRUE(chat::parseToolRun(dir + "/secret.jsonl", 1, 10).steps.empty());
  // A file outside every root is the caller's own and opens as it is.
  EXPECT_TRUE(opens(outside));

  // A folder on the way swapped for a link that leads out after the path
  // passed its check and before the open: the open still fails.
  std::string q = home / ".claude/projects/q";
  fs::create_directories(q);
  writeLines(q + "/t.jsonl", {claudeUser("inside")});
  writeLines(home / "Documents/t.jsonl", {claudeUser("outside")});
  int fd = chat::openTranscript(q + "/t.jsonl", [&] {
    fs::rename(q, home / ".claude/projects/q-moved");
    ASSERT_EQ(::symlink((home / "Documents").c_str(), q.c_str()), 0);
  });
  std::string got;
  if (fd >= 0) {
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.assign(buf, (size_t)n);
    ::close(fd);
  }
  EXPECT_LT(fd, 0) << got;
}

TEST_F(ChatLocation, HarnessDecidesThePattern) {
  touch(home / ".gemini/tmp/h/chats/session.jsonl", 2000);
  touch(home / ".grok/sessions/x/y/chat_history.jsonl", 2000);
  EXPECT_EQ(chat::discoverTranscript(*m, add("1", "agy", "gemini", at(1000))), "");
  EXPECT_EQ(chat::discoverTranscript(*m, add("2", "", "gemini", at(1000))), home / ".gemini/tmp/h/chats/session.jsonl");
  EXPECT_EQ(chat::discoverTranscript(*m, add("3", "GROK", "", at(1000))),
            home / ".grok/sessions/x/y/chat_history.jsonl");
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
  EXPECT_EQ(s->record().get().transcriptPath, "");

  writeLines(own, {json{{"type", "session_meta"},
                        {"payload", {{"id", kUUID2}, {"cwd", home.path + "/proj/"}, {"source", " CLI "}}}}
                       .dump()});
  touch(own, 2000);
  s->record().update([&](session::RunInfo& rec) { rec.transcriptPath = foreign; });
  auto loc = chat::adoptTranscript(*m, s);
  EXPECT_TRUE(loc.found);
  EXPECT_EQ(loc.path, own);
  EXPECT_EQ(s->record().get().transcriptPath, own);
  // Recorded and proven: answered as it is.
  EXPECT_EQ(chat::adoptTranscript(*m, s).path, own);
}
