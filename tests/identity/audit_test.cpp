// The audit log: window and spill, retention, merging with other processes'
// entries, and the flush at exit.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "identity_store_fixture.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/ledger.hpp"
#include "util/timefmt.hpp"

using namespace std::chrono_literals;
using identity_test::StoreFixture;

namespace {

using AuditTest = StoreFixture;

TEST_F(AuditTest, WindowOf500SpillsTheOldest) {
  for (int i = 0; i < 501; ++i) auditLog->record("session.input", util::sprintf("n%d", i), i % 2 ? "10.0.0.1" : "");
  auto mem = auditLog->entries();
  ASSERT_EQ(mem.size(), 500u);
  EXPECT_EQ(mem.front().Detail, "n1");
  EXPECT_EQ(mem.back().Detail, "n500");
  auto lines = spillLines(spillPath());
  ASSERT_EQ(lines.size(), 1u);
  json first = json::parse(lines[0]);
  EXPECT_EQ(first["detail"], "n0");
  EXPECT_FALSE(first.contains("ip"));  // empty address left out
  EXPECT_EQ(identity_test::fileMode(spillPath()), 0600u);

  // Saving writes the window once, oldest first; the spilled entry is not in it.
  auditLog->flushNow();
  json saved = auditFileJSON();
  ASSERT_EQ(saved.size(), 500u);
  EXPECT_EQ(saved[0]["detail"], "n1");
  EXPECT_EQ(saved[0]["ip"], "10.0.0.1");
  EXPECT_FALSE(saved[1].contains("ip"));
  EXPECT_EQ(identity_test::fileMode(auditFile), 0600u);
  EXPECT_EQ(identity_test::fileMode(util::dirName(auditFile)), 0700u);
  // The file is one compact array without a trailing newline.
  std::string text = util::readFile(auditFile).value();
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST_F(AuditTest, RetentionSetting) {
  util::FakeClock clock;
  util::ScopedClock use(clock);
  struct Case {
    std::optional<std::string> value;
    int dropAfterDays;
  };
  const Case cases[] = {{std::nullopt, 30}, {"0", 30}, {"-3", 30}, {"soon", 30}, {"1", 1}};
  for (const auto& c : cases) {
    ::unlink(auditFile.c_str());
    setEnv("QUORVEL_BETA_AUDIT_DAYS", c.value);
    identity::AuditLog log(auditFile);
    log.record("old.entry", "", "");
    clock.advance(std::chrono::hours(24) * c.dropAfterDays - 1h);
    log.record("probe", "", "");
    EXPECT_EQ(log.entries().size(), 2u) << c.value.value_or("(unset)");
    clock.advance(2h);
    log.record("probe", "", "");
    auto mem = log.entries();
    ASSERT_EQ(mem.size(), 2u) << c.value.value_or("(unset)");
    EXPECT_EQ(mem[0].Action, "probe");
  }
  // Entries dropped for age do not go to the spill.
  EXPECT_TRUE(spillLines(spillPath()).empty());
}

TEST_F(AuditTest, UnparsableTimeIsKeptAndLoadedFromTheFile) {
  ASSERT_TRUE(util::ensureDir(util::dirName(auditFile)));
  ASSERT_TRUE(util::writeFileAtomic(auditFile, R"([{"action":"x.kept","detail":"","created":"not a time"},)"
                                               R"({"action":"x.old","detail":"","created":"2001-01-01T00:00:00Z"}])"));
  auditLog->record("session.create", "s1", "127.0.0.1");
  auto mem = auditLog->entries();
  ASSERT_EQ(mem.size(), 2u);
  EXPECT_EQ(mem[0].Action, "x.kept");
  EXPECT_EQ(mem[1].Action, "session.create");
}

TEST_F(AuditTest, SaveMergesWithOtherProcessesEntries) {
  auditLog->record("mine.first", "", "");
  auditLog->flushNow();
  // Another process saved its own entry into the shared file meanwhile.
  json other = auditFileJSON();
  other.push_back({{"action", "theirs"}, {"detail", ""}, {"created", "2030-01-01T00:00:00Z"}});
  ASSERT_TRUE(util::writeFileAtomic(auditFile, util::jsonEncode(other)));
  auditLog->record("mine.second", "", "");
  auditLog->flushNow();
  json saved = auditFileJSON();
  ASSERT_EQ(saved.size(), 3u) << saved.dump();
  EXPECT_EQ(saved[0]["action"], "mine.first");
  EXPECT_EQ(saved[1]["action"], "theirs");
  EXPECT_EQ(saved[2]["action"], "mine.second");
  // A second save writes nothing twice.
  auditLog->flushNow();
  EXPECT_EQ(auditFileJSON().size(), 3u);
  // An erase by another process is not undone by this one's next save.
  ::unlink(auditFile.c_str());
  auditLog->record("mine.third", "", "");
  auditLog->flushNow();
  saved = auditFileJSON();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["action"], "mine.third");
}

TEST_F(AuditTest, UnsavedEntriesAreWrittenAtNormalExit) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // As the process's log is kept: for the life of the process.
    auto* log = new identity::AuditLog(auditFile);
    log->shutdownAtExit();
    log->record("exit.entry", "child", "");
    std::exit(0);  // well before the 30 s flush
  }
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "child did not exit";
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(WIFEXITED(status));
  json saved = auditFileJSON();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["action"], "exit.entry");
}

}  // namespace
