// The pty layer against real shells: output, input, exit status, resize,
// the child environment, the tree kill and the descendant test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/process_tree.hpp"
#include "platform/pty.hpp"
#include "platform/shells_exec.hpp"
#include "pty_support.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

using namespace std::chrono_literals;
using platform::Pty;
using ptytest::quietBash;
using ptytest::readToEnd;
using ptytest::readUntil;

namespace {

// Whether the thread `tid` of this process is asleep (waiting for an event).
bool threadSleeps(pid_t tid) {
  std::string stat = util::readFile("/proc/self/task/" + std::to_string(tid) + "/stat").value_or("");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

std::shared_ptr<Pty> startBash(std::vector<std::string> env = {}, const std::string& dir = "", int cols = 80,
                               int rows = 24) {
  auto p = Pty::start(quietBash(), dir, cols, rows, env);
  EXPECT_TRUE(p) << (p ? "" : p.error());
  return p ? *p : nullptr;
}

// The pids a shell command printed as "PIDS:<a>,<b>,...;".
std::vector<pid_t> parsePids(const std::string& seen, const std::string& tag) {
  std::vector<pid_t> out;
  auto at = seen.rfind(tag);
  if (at == std::string::npos) return out;
  auto end = seen.find(';', at);
  for (const auto& f : util::split(seen.substr(at + tag.size(), end - at - tag.size()), ",")) {
    if (auto v = util::parseInt(util::trimSpace(f))) out.push_back(pid_t(*v));
  }
  return out;
}

}  // namespace

TEST(Pty, ShellEchoesAndExitCodeIsKept) {
  auto p = startBash();
  ASSERT_TRUE(p);
  std::string seen;
  ASSERT_TRUE(p->write("echo MARK_$((6*7))\r"));
  ASSERT_TRUE(readUntil(*p, "MARK_42", seen)) << seen;
  EXPECT_EQ(p->exitStatus(), std::make_pair(0, false));  // still running

  ASSERT_TRUE(p->write("exit 3\r"));
  EXPECT_TRUE(readToEnd(*p, seen)) << seen;
  EXPECT_EQ(p->exitStatus(), std::make_pair(3, true));
  auto info = p->exitInfo();
  EXPECT_FALSE(info.closedByAgent);
  p->close();
  p->close();  // a second close does nothing
  EXPECT_EQ(p->exitStatus(), std::make_pair(3, true));
  EXPECT_FALSE(p->write("x"));
  char buf[8];
  EXPECT_FALSE(p->read(buf, sizeof buf));
}

TEST(Pty, CloseEndsAReadBlockedOnASilentShell) {
  auto p = startBash();
  ASSERT_TRUE(p);
  std::string seen;
  ASSERT_TRUE(p->write("echo READY\r"));
  ASSERT_TRUE(readUntil(*p, "READY", seen));
  std::atomic<bool> ended{false};
  std::atomic<pid_t> readerTid{0};
  std::thread reader([&] {
    readerTid = ::gettid();
    std::string rest;
    readToEnd(*p, rest, 30s);
    ended = true;
  });
  // The reader is asleep in its read (there is nothing to read) ...
  EXPECT_TRUE(ptytest::waitFor([&] { return readerTid.load() > 0 && threadSleeps(readerTid.load()); }));
  EXPECT_FALSE(ended.load());
  // ... and the close wakes it.
  p->close();
  EXPECT_TRUE(ptytest::waitFor([&] { return ended.load(); }));
  reader.join();
  auto info = p->exitInfo();
  EXPECT_TRUE(info.known);
  EXPECT_TRUE(info.closedByAgent);  // ended by our close, not on its own
}

TEST(Pty, TreeKillLeavesNoSurvivor) {
  auto p = startBash();
  ASSERT_TRUE(p);
  std::string seen;
  // Background jobs each get a process group of their own; one job starts a
  // grandchild, and one ignores SIGHUP.
  // The grandchild is looked for under its own parent (another run of the
  // suite may have one of the same name), until it has started.
  ASSERT_TRUE(
      p->write("sleep 1000 & a=$!; bash -c 'sleep 1001 & wait' & b=$!; "
               "(trap '' HUP; exec sleep 1002) & c=$!; "
               "for i in $(seq 200); do g=$(pgrep -P $b -f 'sleep 1001' | head -1); "
               "[ -n \"$g\" ] && break; sleep 0.05; done; "
               "echo \"PIDS:$a,$b,$c,$g;\"\r"));
  ASSERT_TRUE(readUntil(*p, ";\r\n", seen)) << seen;
  auto pids = parsePids(seen, "PIDS:");
  ASSERT_EQ(pids.size(), 4u) << seen;
  for (pid_t pid : pids) ASSERT_TRUE(ptytest::processAlive(pid)) << pid;
  pid_t shell = p->pid();

  p->close();
  EXPECT_FALSE(ptytest::processAlive(shell));
  for (pid_t pid : pids) EXPECT_TRUE(ptytest::waitFor([&] { return !ptytest::processAlive(pid); }, 5s)) << pid;
  EXPECT_TRUE(platform::processTree(shell, shell).empty());
}

TEST(Pty, ResizeIsVisibleToTheShell) {
  auto p = startBash({}, "", 80, 24);
  ASSERT_TRUE(p);
  std::string seen;
  ASSERT_TRUE(p->write("stty size\r"));
  ASSERT_TRUE(readUntil(*p, "24 80", seen)) << seen;
  ASSERT_TRUE(p->resize(132, 43));
  seen.clear();
  ASSERT_TRUE(p->write("stty size\r"));
  EXPECT_TRUE(readUntil(*p, "43 132", seen)) << seen;
  p->close();
}

TEST(Pty, ZeroGridStartsAt120x30) {
  auto p = Pty::start(quietBash(), "", 0, -5, {});
  ASSERT_TRUE(p);
  std::string seen;
  ASSERT_TRUE((*p)->write("stty size\r"));
  EXPECT_TRUE(readUntil(**p, "30 120", seen)) << seen;
  (*p)->close();
}

// A folder that is not there (or not a folder, or relative to wherever the
// agent runs) gives the child's home folder, never the agent's own folder.
TEST(Pty, ChildEnvironmentAndWorkingFolder) {
  auto tmp = std::filesystem::temp_directory_path().string();
  const std::string home = "/usr";
  env::ScopedOverride homeVar("HOME", home);
  struct Case {
    std::string dir;
    std::string wantDir;
  } cases[] = {{tmp, tmp}, {"/definitely/not/here", home}, {"/etc/hostname", home}, {"", home}, {"bin", home}};
  for (const auto& c : cases) {
    env::ScopedOverride term("TERM", std::nullopt);
    env::ScopedOverride lang("LANG", "");
    auto p = startBash({"QZ_TEST_VALUE=hello world"}, c.dir);
    ASSERT_TRUE(p);
    std::string seen;
    ASSERT_TRUE(p->write("echo \"T=$TERM L=$LANG V=$QZ_TEST_VALUE D=$(pwd)|\"\r"));
    std::string want = "T=xterm-256color L=C.UTF-8 V=hello world D=" + c.wantDir + "|";
    EXPECT_TRUE(readUntil(*p, want, seen)) << c.dir << ": " << seen;
    p->close();
  }
  // A TERM the agent already has is kept.
  env::ScopedOverride term("TERM", "xterm-kitty");
  auto env = platform::consoleEnvironment({"A=1"});
  EXPECT_NE(std::find(env.begin(), env.end(), "TERM=xterm-kitty"), env.end());
}

TEST(Pty, TheLaunchersMultiplexerAndTheAgentsOwnSettingsStayBehind) {
  const std::vector<std::string> launcher = {"TMUX=/tmp/tmux-1000/default,4242,0",
                                             "TMUX_PANE=%3",
                                             "TERM_PROGRAM=tmux",
                                             "TERM_PROGRAM_VERSION=3.3a",
                                             "STY=1234.pts-0.host",
                                             "WINDOW=0",
                                             "TERM=tmux-256color",
                                             "QZ_TRUST_XFF=1",
                                             "HOME=/home/someone",
                                             "QZ_KEEP_ME=yes",
                                             "LANG=de_DE.UTF-8"};
  auto env = platform::consoleEnvironment(launcher, {"QZ_SESSION=s1"});
  for (const char* gone :
       {"TMUX=", "TMUX_PANE=", "TERM_PROGRAM=", "TERM_PROGRAM_VERSION=", "STY=", "WINDOW=", "QZ_TRUST_XFF="})
    EXPECT_TRUE(std::none_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(gone); }))
        << gone;
  for (const char* kept :
       {"TERM=xterm-256color", "HOME=/home/someone", "QZ_KEEP_ME=yes", "LANG=de_DE.UTF-8", "QZ_SESSION=s1"})
    EXPECT_NE(std::find(env.begin(), env.end(), kept), env.end()) << kept;
  // screen's TERM goes the same way; a session that names its own wins.
  env = platform::consoleEnvironment({"TERM=screen.xterm-256color"}, {});
  EXPECT_NE(std::find(env.begin(), env.end(), "TERM=xterm-256color"), env.end());
  env = platform::consoleEnvironment(launcher, {"TERM=screen", "TMUX_PANE=%9"});
  EXPECT_NE(std::find(env.begin(), env.end(), "TERM=screen"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "TMUX_PANE=%9"), env.end());

  // The real child sees none of it.
  env::ScopedOverride tmux("TMUX", "/tmp/tmux-1000/default,4242,0");
  env::ScopedOverride xff("QZ_TRUST_XFF", "1");
  env::ScopedOverride termo("TERM", "tmux-256color");
  auto p = startBash({"QZ_TEST_VALUE=x"});
  ASSERT_TRUE(p);
  std::string seen;
  ASSERT_TRUE(p->write("echo \"M=${TMUX:-none} X=${QZ_TRUST_XFF:-none} T=$TERM|\"\r"));
  EXPECT_TRUE(readUntil(*p, "M=none X=none T=xterm-256color|", seen)) << seen;
  p->close();
}

TEST(Pty, EmptyOverridesInheritTheAgentEnvironment) {
  env::ScopedOverride mine("QZ_INHERITED_VALUE", "from-agent");
  auto p = startBash();
  ASSERT_TRUE(p);
  std::string seen;
  ASSERT_TRUE(p->write("echo \"I=$QZ_INHERITED_VALUE|\"\r"));
  EXPECT_TRUE(readUntil(*p, "I=from-agent|", seen)) << seen;
  p->close();
}

TEST(Pty, StartFailures) {
  auto p = Pty::start({"/nonexistent/program"}, "", 80, 24, {});
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().find("/nonexistent/program"), std::string::npos);
  auto q = Pty::start({"no-such-program-anywhere"}, "", 80, 24, {});
  ASSERT_FALSE(q);
  EXPECT_NE(q.error().find("not found"), std::string::npos) << q.error();
  auto r = Pty::start({}, "", 80, 24, {});
  EXPECT_FALSE(r);
}

TEST(Pty, DescendantImageOfARealTree) {
  auto p = startBash();
  ASSERT_TRUE(p);
  std::string seen;
  ASSERT_TRUE(p->write("bash -c 'sleep 900' & sleep 0.3; echo STARTED\r"));
  ASSERT_TRUE(readUntil(*p, "STARTED\r\n", seen)) << seen;
  EXPECT_TRUE(ptytest::waitFor([&] { return p->hasDescendantImage("SLEEP"); }));
  EXPECT_FALSE(p->hasDescendantImage("no-such-image"));
  EXPECT_FALSE(p->hasDescendantImage("  "));

  // The walk below the console sees exactly what the whole table says
  // descends from it (the sleep is a grandchild, under bash -c).
  pid_t sleeper = platform::findDescendantImage(p->pid(), "sleep");
  ASSERT_GT(sleeper, 0);
  auto below = platform::descendantsOf(p->pid());
  std::sort(below.begin(), below.end());
  auto table = platform::processTree(p->pid(), 0);
  std::erase(table, p->pid());
  EXPECT_EQ(below, table);
  EXPECT_NE(std::find(below.begin(), below.end(), sleeper), below.end());
  EXPECT_TRUE(platform::descendantsOf(sleeper).empty());

  // A handle on it tells when it ends; an empty handle is never alive.
  platform::ProcessHandle h(sleeper);
  EXPECT_TRUE(h.alive());
  ::kill(sleeper, SIGKILL);
  EXPECT_TRUE(ptytest::waitFor([&] { return !h.alive(); }));
  EXPECT_FALSE(platform::ProcessHandle().alive());
  EXPECT_FALSE(platform::ProcessHandle(0).alive());
  p->close();
  EXPECT_FALSE(p->hasDescendantImage("sleep"));
}

TEST(ProcessTree, DescendantImageWalk) {
  using platform::ProcEntry;
  auto entry = [](pid_t pid, pid_t ppid, std::string name) {
    ProcEntry e;
    e.pid = pid;
    e.ppid = ppid;
    e.sid = 1;
    e.state = 'S';
    e.names = {name};
    return e;
  };
  // 100 is the console's child.
  std::vector<ProcEntry> table = {entry(1, 0, "init"),   entry(100, 1, "codex"),   entry(101, 100, "node"),
                                  entry(102, 101, "sh"), entry(103, 102, "codex"), entry(200, 1, "codex")};
  EXPECT_TRUE(platform::hasDescendantImageIn(table, 100, " Codex "));  // three levels below
  EXPECT_FALSE(platform::hasDescendantImageIn({entry(1, 0, "init"), entry(100, 1, "codex")}, 100, "codex"));
  EXPECT_FALSE(platform::hasDescendantImageIn(table, 0, "codex"));
  EXPECT_FALSE(platform::hasDescendantImageIn(table, 100, ""));

  // A chain that reaches the child only after more than 64 ancestors.
  std::vector<ProcEntry> deep = {entry(100, 1, "shell")};
  pid_t parent = 100;
  for (pid_t pid = 1000; pid < 1065; ++pid) {
    deep.push_back(entry(pid, parent, "mid"));
    parent = pid;
  }
  deep.push_back(entry(5000, parent, "codex"));  // 66 links above it to reach 100
  EXPECT_FALSE(platform::hasDescendantImageIn(deep, 100, "codex"));
  deep.push_back(entry(5001, 1062, "near"));  // 1062 .. 1000 are 63 ancestors, 100 the 64th
  EXPECT_TRUE(platform::hasDescendantImageIn(deep, 100, "near"));
}

TEST(ProcessEnv, MergeRules) {
  using platform::mergeProcessEnv;
  struct Case {
    std::vector<std::string> base, over, want;
  } cases[] = {
      {{"A=1", "B=2"}, {}, {"A=1", "B=2"}},
      {{"PATH=/y", "X=1"}, {"PATH=/x"}, {"PATH=/x", "X=1"}},
      // Names are case-sensitive here: both variables stay.
      {{"Path=/y"}, {"PATH=/x"}, {"Path=/y", "PATH=/x"}},
      {{"A=1", "A=2"}, {}, {"A=2"}},
      {{"=C:=C:\\work"}, {"=C:=D:\\"}, {"=C:=C:\\work", "=C:=D:\\"}},
      {{"NOEQUALS", "A=1"}, {"NOEQUALS"}, {"NOEQUALS", "A=1", "NOEQUALS"}},
      {{"A=1", "B=2"}, {"A="}, {"A=", "B=2"}},
      {{"A=1"}, {"B=2", "A=3"}, {"A=3", "B=2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(mergeProcessEnv(c.base, c.over), c.want);
}

TEST(ShellsExec, ShellNames) {
  env::ScopedOverride path("PATH", "/usr/local/bin:/usr/bin:/bin");
  {
    env::ScopedOverride shell("SHELL", "/bin/sh");
    EXPECT_EQ(platform::shellCommand("cmd"), (std::vector<std::string>{"/bin/sh", "-i"}));
    EXPECT_EQ(platform::shellCommand(""), (std::vector<std::string>{"/bin/sh", "-i"}));
    // Exact comparison: "PowerShell" is not "powershell".
    EXPECT_EQ(platform::shellCommand("PowerShell"), (std::vector<std::string>{"/bin/sh", "-i"}));
    auto bash = platform::shellCommand("bash");
    ASSERT_EQ(bash.size(), 2u);
    EXPECT_TRUE(bash[0].ends_with("/bash"));
    EXPECT_EQ(bash[1], "-l");
    EXPECT_EQ(platform::shellCommand("wsl"), bash);
    EXPECT_EQ(platform::shellCommand("linux"), bash);
    if (platform::findExecutable("pwsh").empty()) {
      EXPECT_EQ(platform::shellCommand("pwsh"), (std::vector<std::string>{"/bin/sh", "-i"}));
    }
  }
  {
    env::ScopedOverride shell("SHELL", std::nullopt);
    auto def = platform::shellCommand("cmd");
    ASSERT_EQ(def.size(), 2u);
    EXPECT_TRUE(def[0].ends_with("/bash")) << def[0];
    EXPECT_EQ(def[1], "-i");
  }
  EXPECT_EQ(platform::findExecutable("sh", ":/nonexistent::/bin"), "/bin/sh");
  EXPECT_EQ(platform::findExecutable("definitely-not-a-program", "/bin"), "");
}

TEST(Pty, ConsoleEndsWhenTheShellExitsDespiteABackgroundJob) {
  auto p = startBash();
  ASSERT_TRUE(p);
  std::string seen;
  // A job that survives the shell's exit (it ignores the hangup) and keeps
  // the terminal open.
  // (The quotes keep the typed line, which the terminal echoes, from holding
  // the marker.)
  ASSERT_TRUE(p->write("(trap '' HUP; exec sleep 1003) & echo BG''PID:$!';'\r"));
  ASSERT_TRUE(readUntil(*p, ";\r\n", seen)) << seen;
  auto pids = parsePids(seen, "BGPID:");
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_TRUE(p->write("exit 0\r"));
  EXPECT_TRUE(readToEnd(*p, seen, 10s)) << seen;
  EXPECT_EQ(p->exitStatus(), std::make_pair(0, true));
  EXPECT_TRUE(ptytest::processAlive(pids[0]));
  p->close();  // what is left of the tree goes with the console
  EXPECT_TRUE(ptytest::waitFor([&] { return !ptytest::processAlive(pids[0]); }, 5s));
}

TEST(Pty, LastOutputOfAnExitingChildIsNotLost) {
  for (int i = 0; i < 20; ++i) {
    // A background job keeps the terminal open, so the end is seen through
    // the child's exit rather than the terminal's hang-up.
    auto p = Pty::start({"bash", "-c", "sleep 30 & head -c 20000 /dev/zero | tr '\\0' x; printf LAST-WORDS; exit 5"},
                        "", 80, 24, {});
    ASSERT_TRUE(p);
    std::string seen;
    EXPECT_TRUE(readToEnd(**p, seen));
    EXPECT_TRUE(seen.ends_with("LAST-WORDS")) << i << ": " << seen.size();
    EXPECT_EQ((*p)->exitStatus(), std::make_pair(5, true));
    (*p)->close();
  }
}
