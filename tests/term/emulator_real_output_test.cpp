// Round trip of the repaint snapshot on output of real programs run in a
// pseudo terminal: coloured listings, git's graph, top, and vim drawing on
// the alternate screen (a test whose program is not installed skips and says
// so).
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "term/emulator.hpp"
#include "term/repaint_snapshot.hpp"

using namespace term;

namespace {

// Used both for the pseudo terminal and for every Emulator here, so the programs lay out their
// output for the size it is replayed at.
constexpr int kCols = 100;
constexpr int kRows = 30;

// Judged by the exit status of the shell's own lookup. The name goes into the command unquoted, so
// pass a plain program name.
bool onPath(const std::string& prog) {
  std::string cmd = "command -v " + prog + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs argv in a new pseudo terminal of kCols x kRows and returns all it
// printed, waiting at most 20 s.
std::string record(const std::vector<std::string>& argv) {
  winsize ws{};
  ws.ws_col = kCols;
  ws.ws_row = kRows;
  int master = -1;
  // The child gets the new terminal as its stdin, stdout and stderr. A failed fork yields an empty
  // string.
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return {};
  if (pid == 0) {
    setenv("TERM", "xterm-256color", 1);
    setenv("LANG", "C.UTF-8", 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if execvp failed; _exit keeps the forked copy of the test process from running
    // exit handlers or flushing inherited buffers.
    _exit(127);
  }
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buf[16384];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    // The short timeout lets the loop check the deadline again even while the program prints
    // nothing.
    int r = poll(&p, 1, 200);
    if (r < 0) break;
    if (r == 0) continue;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child side is closed
    out.append(buf, size_t(n));
  }
  // The program may still be running at the deadline. If it has already ended, its pid stays
  // reserved until waitpid, so the signal can't hit another process.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(master);
  return out;
}

void expectRoundTrip(const std::string& output, const std::string& what) {
  Emulator orig(kCols, kRows);
  // Cutting every 4096 bytes can split an escape sequence or a UTF-8 character between two writes,
  // which the emulator must bridge.
  for (size_t i = 0; i < output.size(); i += 4096) ASSERT_TRUE(orig.write(std::string_view(output).substr(i, 4096)));
  Emulator fresh(kCols, kRows);
  ASSERT_TRUE(fresh.write(buildRepaintSnapshot(orig, "")));
  EXPECT_EQ(orig.screenText(), fresh.screenText()) << what;
  EXPECT_EQ(orig.scrollbackText(), fresh.scrollbackText()) << what;
  EXPECT_EQ(orig.renderScreen(), fresh.renderScreen()) << what;
  EXPECT_EQ(orig.cursor().row, fresh.cursor().row) << what;
  EXPECT_EQ(orig.cursor().col, fresh.cursor().col) << what;
}

TEST(EmulatorRealOutput, ColouredListings) {
  // The octal bytes are the UTF-8 of two double-width characters. The 40 lines of seq overfill the
  // 30 rows, leaving 12 to 40 above an empty last row, so the green and wide text is checked in
  // the scrollback.
  std::string out = record({"bash", "-c",
                            "ls --color=always -la /usr/share /usr/lib | head -150; "
                            "printf '\\033[1;32mgreen\\033[0m \\344\\270\\255\\346\\226\\207 wide\\n'; seq 1 40"});
  ASSERT_GT(out.size(), 1000u);
  expectRoundTrip(out, "ls");
}

TEST(EmulatorRealOutput, GitGraph) {
  if (!onPath("git")) GTEST_SKIP() << "git is not installed (scripts/install-deps.sh installs it)";
  std::string src = AGENT_SOURCE_DIR;
  if (std::system(("git -C '" + src + "' rev-parse --git-dir >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "the source folder " << src << " is not a git work tree";
  // Output goes to a terminal, so without --no-pager git could start a pager that waits for a key
  // until the deadline.
  std::string log = record({"git", "--no-pager", "-C", src, "log", "--graph", "--color=always", "--stat", "-n", "30"});
  ASSERT_GT(log.size(), 500u) << log;
  expectRoundTrip(log, "git log");
}

TEST(EmulatorRealOutput, Top) {
  if (!onPath("top")) GTEST_SKIP() << "top is not installed (procps; scripts/install-deps.sh installs it)";
  std::string out = record({"top", "-b", "-n", "1"});
  ASSERT_GT(out.size(), 200u) << out;
  expectRoundTrip(out, "top");
}

TEST(EmulatorRealOutput, FullScreenEditorOnTheAlternateScreen) {
  if (!onPath("vim")) GTEST_SKIP() << "vim is not installed (scripts/install-deps.sh installs it)";
  std::string file = std::string(AGENT_SOURCE_DIR) + "/src/term/emulator.cpp";
  // No vimrc, viminfo or swap file is used, so user settings don't matter and nothing is left
  // beside the source. The 300 ms sleep holds the drawn screen before quitting.
  std::string out = record({"vim", "-u", "NONE", "-i", "NONE", "-n", "-c", "set nocp", "-c", "50", "-c", "redraw!",
                            "-c", "sleep 300m", "-c", "qa!", file});
  // Cutting before the last switch back to the main screen leaves the output as it stood with the
  // editor open.
  size_t leave = out.rfind("\x1b[?1049l");
  if (leave == std::string::npos) GTEST_SKIP() << "vim did not use the alternate screen";
  // While the editor shows its screen.
  {
    Emulator e(kCols, kRows);
    ASSERT_TRUE(e.write(out.substr(0, leave)));
    ASSERT_TRUE(e.altScreen());
    std::string screen = e.screenText();
    EXPECT_GT(std::count(screen.begin(), screen.end(), ';'), 5) << screen;  // C++ source on view
  }
  expectRoundTrip(out.substr(0, leave), "vim showing");
  expectRoundTrip(out, "vim left");
}

}  // namespace
