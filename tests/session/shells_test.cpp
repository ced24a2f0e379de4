// The shell list, the WSL distribution cache and the host description.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "session/shells.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"

namespace session {
namespace {

// Checks how the shell list, the WSL distribution list and the host description follow from which
// programs are found and what wsl.exe prints. Each host test fills a fake host's path set and
// installs its hooks, which replace the program lookup and the command runner and drop the cached
// distributions. The first query returns without waiting for wsl.exe, so tests poll until the
// refresh shows in the list or the run counter. The hooks and the cache are process-wide, so the
// destructor resets both before the fields the hooks point to go away.
struct FakeHost {
  std::set<std::string> onPath;
  std::atomic<int> runs{0};
  // The length is explicit because the text holds NUL bytes: built from the bare literal, the
  // string would end after "U".
  util::Result<std::string> output = std::string("U\0b\0u\0n\0t\0u\0\r\0\n\0\r\0\n\0D\0e\0b\0i\0a\0n\0\r\0\n\0", 34);
  void install() {
    ShellsTestHooks h;
    h.lookPath = [this](std::string_view n) {
      return onPath.count(std::string(n)) ? "/fake/bin/" + std::string(n) : "";
    };
    h.run = [this](const std::vector<std::string>& argv, std::chrono::milliseconds limit) -> util::Result<std::string> {
      EXPECT_EQ(argv, (std::vector<std::string>{"wsl.exe", "-l", "-q"}));
      EXPECT_EQ(limit, std::chrono::seconds(4));
      ++runs;
      return output;
    };
    setShellsTestHooks(h);
    resetWSLCacheForTest();
  }
  ~FakeHost() {
    setShellsTestHooks({});
    resetWSLCacheForTest();
  }
};

// Checks about every 10 ms for some 5 s of real time, then once more, so a condition met during
// the last sleep still counts.
bool waitForShells(const std::function<bool()>& cond) {
  for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

// The blank line yields no entry, and the spaces around Debian are trimmed.
TEST(WSLList, ParsesUTF16OutputWithBlankLines) {
  std::string out("U\0b\0u\0n\0t\0u\0\r\0\n\0\r\0\n\0 \0D\0e\0b\0i\0a\0n\0 \0\r\0\n\0", 38);
  EXPECT_EQ(parseWSLList(out), (std::vector<std::string>{"Ubuntu", "Debian"}));
  EXPECT_TRUE(parseWSLList("").empty());
}

TEST(Shells, NativeEntriesFollowWhatIsInstalled) {
  FakeHost h;
  h.onPath = {"bash"};
  h.install();
  auto shells = windowsShells();
  ASSERT_EQ(shells.size(), 2u);
  EXPECT_EQ(shells[0].name, "cmd");
  EXPECT_EQ(shells[0].kind, "native");
  EXPECT_FALSE(shells[0].path.empty());
  EXPECT_EQ(shells[1].name, "bash");
  EXPECT_EQ(shells[1].label, "Bash (login)");
  EXPECT_NE(shells[1].path.find("bash"), std::string::npos) << shells[1].path;
  ShellInfo noPath{"cmd", "Default shell", "", "native"};
  EXPECT_EQ(util::jsonEncode(shellInfoJSON(noPath)), R"({"name":"cmd","label":"Default shell","kind":"native"})");
  // No second install is needed: the lookup hook reads this set through the host at each call.
  h.onPath = {"bash", "pwsh"};
  shells = windowsShells();
  ASSERT_EQ(shells.size(), 3u);
  EXPECT_EQ(shells[2].name, "pwsh");
  EXPECT_EQ(shells[2].label, "PowerShell 7");
  EXPECT_EQ(shells[2].path, "/fake/bin/pwsh");
  EXPECT_EQ(h.runs, 0) << "no wsl.exe: no refresh";
  EXPECT_FALSE(capabilities()["wsl"].get<bool>());
}

TEST(Shells, WSLEntriesAppearAfterTheFirstRefresh) {
  FakeHost h;
  h.onPath = {"bash", "wsl.exe"};
  h.install();
  EXPECT_EQ(windowsShells().size(), 2u) << "the first list of a process has no WSL entries";
  // Four entries are cmd, bash and the two distributions.
  ASSERT_TRUE(waitForShells([&] { return windowsShells().size() == 4; }));
  auto shells = windowsShells();
  EXPECT_EQ(util::jsonEncode(shellInfoJSON(shells[2])),
            R"({"name":"wsl","label":"WSL: Ubuntu","path":"wsl.exe -d Ubuntu","kind":"wsl"})");
  EXPECT_EQ(shells[3].label, "WSL: Debian");
  EXPECT_EQ(h.runs, 1) << "cached for 5 minutes";
  EXPECT_TRUE(capabilities()["wsl"].get<bool>());
}

// On the fake clock the list is loaded at 0, still fresh at 4 min and stale at 6 min, where the
// refresh fails; 20 s later no retry starts, at 31 s one does.
TEST(Shells, RefreshTimingAfterSuccessAndFailure) {
  util::FakeClock clock;
  util::ScopedClock use(clock);
  FakeHost h;
  h.onPath = {"wsl.exe"};
  h.install();
  wslDistros();
  // Waiting for the refresh to end also lets the output be replaced below while no run is reading
  // it.
  ASSERT_TRUE(waitForShells([&] { return !wslRefreshRunningForTest() && wslDistros().size() == 2; }));
  clock.advance(std::chrono::minutes(4));
  wslDistros();
  EXPECT_EQ(h.runs, 1);
  h.output = util::fail("exit 1");
  clock.advance(std::chrono::minutes(2));
  wslDistros();
  // The counter rises before the run returns, so the count alone would not show that the failure
  // has been recorded.
  ASSERT_TRUE(waitForShells([&] { return h.runs == 2 && !wslRefreshRunningForTest(); }));
  EXPECT_EQ(wslDistros().size(), 2u) << "a failed refresh keeps the list";
  clock.advance(std::chrono::seconds(20));
  wslDistros();
  EXPECT_FALSE(wslRefreshRunningForTest()) << "retried only 30 s after a failure";
  EXPECT_EQ(h.runs, 2);
  clock.advance(std::chrono::seconds(11));
  wslDistros();
  EXPECT_TRUE(waitForShells([&] { return h.runs == 3; }));
}

// The two shells are cmd and bash; bash is on the path but is not an AI CLI. The system name and
// architecture are not faked, so this expects a Linux host.
TEST(HostDescription, TellsTheTruthAboutThisHost) {
  FakeHost h;
  h.onPath = {"claude", "ollama", "bash"};
  h.install();
  auto found = probeAICLIs();
  EXPECT_EQ(found,
            (std::map<std::string, std::string>{{"claude", "/fake/bin/claude"}, {"ollama", "/fake/bin/ollama"}}));
  json caps = capabilities();
  EXPECT_EQ(caps["os"], "linux");
  EXPECT_EQ(caps["pty"], "pty");
  EXPECT_EQ(caps["shells"], 2);
  EXPECT_EQ(caps["ai_clis"].size(), 2u);
  EXPECT_EQ(caps["arch"], hostArch());
  std::string label = hostLabel();
  EXPECT_NE(label.find(" \xC2\xB7 linux/" + hostArch()), std::string::npos) << label;
  EXPECT_GT(numCPU(), 0);
  EXPECT_NE(osVersion().find("Linux"), std::string::npos) << osVersion();
}

}  // namespace
}  // namespace session
