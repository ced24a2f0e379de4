#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "temp_dir.hpp"
#include "util/process_run.hpp"

using namespace std::chrono_literals;

namespace {

// The process no longer exists, or is a zombie waiting for init to reap it
// (polled for up to 10 s: the kernel may take a moment).
bool goneSoon(int pid) {
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(st, line);
    size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

TEST(ProcessRun, OutputExitCodeInputAndEnvironment) {
  TempDir t;
  util::ProcessOptions o;
  o.argv = {"sh", "-c", "cat; echo err >&2; pwd; echo \"$FOO\"; exit 7"};
  o.input = "from stdin\n";
  o.env = std::vector<std::string>{"FOO=bar", "PATH=/usr/bin:/bin"};
  o.dir = t.path;
  auto r = util::runProcess(o);
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "from stdin\n" + t.path + "\nbar\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(ProcessRun, ArgumentsAreNeverInterpretedByAShell) {
  util::ProcessOptions o;
  o.argv = {"echo", "$(id)", "a;b", "*"};
  auto r = util::runProcess(o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, "$(id) a;b *\n");
}

TEST(ProcessRun, DeadlineKillsTheWholeGroup) {
  TempDir t;
  std::string pidFile = t / "grandchild.pid";
  util::ProcessOptions o;
  o.argv = {"sh", "-c", "sleep 60 & echo $! > " + pidFile + "; wait"};
  o.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto r = util::runProcess(o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.ok());
  FILE* f = std::fopen(pidFile.c_str(), "r");
  ASSERT_NE(f, nullptr);
  int pid = 0;
  ASSERT_EQ(std::fscanf(f, "%d", &pid), 1);
  std::fclose(f);
  EXPECT_TRUE(goneSoon(pid));  // the grandchild went with the group
}

TEST(ProcessRun, OutputCapAndStartFailure) {
  util::ProcessOptions o;
  o.argv = {"head", "-c", "100000", "/dev/zero"};
  o.outputCap = 1000;
  auto r = util::runProcess(o);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.outTruncated);

  util::ProcessOptions bad;
  bad.argv = {"/nonexistent/program"};
  auto b = util::runProcess(bad);
  EXPECT_FALSE(b.started);
  EXPECT_NE(b.startError.find("could not start /nonexistent/program"), std::string::npos) << b.startError;
}

// An endless producer and a helper it started: once the cap is reached
// nothing more is read and the whole group is gone, long before the
// deadline.
TEST(ProcessRun, StopAtCapEndsAnEndlessProducer) {
  TempDir t;
  std::string pidFile = t / "helper.pid";
  util::ProcessOptions o;
  o.argv = {"sh", "-c", "sleep 60 & echo $! > " + pidFile + "; exec cat /dev/zero"};
  o.outputCap = 5000;
  o.stopAtCap = true;
  o.timeout = 60s;
  auto r = util::runProcess(o);
  EXPECT_TRUE(r.stoppedAtCap);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, std::string(5000, '\0'));
  FILE* f = std::fopen(pidFile.c_str(), "r");
  ASSERT_NE(f, nullptr);
  int pid = 0;
  ASSERT_EQ(std::fscanf(f, "%d", &pid), 1);
  std::fclose(f);
  EXPECT_TRUE(goneSoon(pid));
  // Output that ends below the cap is whole, and the run an ordinary one.
  o.argv = {"echo", "short"};
  r = util::runProcess(o);
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(r.stoppedAtCap);
  EXPECT_EQ(r.out, "short\n");
}

TEST(ProcessRun, ChildThatIgnoresItsInputDoesNotKillUs) {
  util::ProcessOptions o;
  o.argv = {"true"};
  o.input = std::string(1 << 20, 'x');  // the reader is gone before this is written
  auto r = util::runProcess(o);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 0);
}
