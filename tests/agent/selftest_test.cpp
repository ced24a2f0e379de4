// "agent selftest" as a user runs it: seven tests against the real route
// table, all passing on this machine, whatever owner token the environment
// already names, and no shell of the run left behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/roles_process.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace selftest_test {

using namespace roles_e2e;

// Processes whose environment names `home` as HOME.
std::vector<pid_t> processesWithHome(const std::string& home) {
  std::vector<pid_t> out;
  // Entries in /proc/<pid>/environ are separated by NUL bytes, so a NUL on both sides makes the
  // match exact: HOME=/tmp/a matches neither HOME=/tmp/ab nor OLDHOME=/tmp/a.
  std::string needle = std::string(1, '\0') + "HOME=" + home + std::string(1, '\0');
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    // Entries of /proc that are not process ids, such as "meminfo", do not parse as a number and
    // are skipped.
    auto pid = util::parseInt(e->d_name);
    if (!pid || !pidAlive(pid_t(*pid))) continue;
    // The first variable has no NUL before it, so one is put in front to let HOME match there too.
    // A process whose environment cannot be read counts as having none and is not listed.
    std::string env =
        std::string(1, '\0') + util::readFile(std::string("/proc/") + e->d_name + "/environ", 1 << 20).value_or("");
    if (env.find(needle) != std::string::npos) out.push_back(pid_t(*pid));
  }
  ::closedir(d);
  return out;
}

TEST(SelftestWord, SevenPassWithAPresetOwnerToken) {
  roles_e2e::TempDir dir;
  ASSERT_TRUE(util::writeFileAtomic(dir.path() + "/token", "file-token"));
  // HOME is this test's own temporary folder, and child processes inherit it, so it also marks the
  // shells that processesWithHome looks for at the end.
  std::vector<std::string> env = {"HOME=" + dir.path(),
                                  "XDG_STATE_HOME=" + dir.path() + "/state",
                                  "PATH=/usr/local/bin:/usr/bin:/bin",
                                  "SHELL=/bin/bash",
                                  "LANG=C.UTF-8",
                                  "QUORVEL_BETA_TOKEN=preset-owner-token",
                                  "QUORVEL_BETA_TOKEN_FILE=" + dir.path() + "/token"};
  std::string outPath = dir.path() + "/selftest.out";
  Child run({"selftest"}, env, outPath);
  auto status = run.wait(std::chrono::seconds(120));
  // Read before the status is asserted, so that a run that timed out still shows what it printed.
  std::string out = util::readFile(outPath).value_or("");
  ASSERT_TRUE(status) << "selftest did not finish\n" << out;
  EXPECT_EQ(*status, 0) << out;

  std::vector<std::string> names = {"T1-cmd-session",           "T2-reattach-replay", "T3-multi-session",
                                    "T4-wsl-session",           "T5-auth-gate",       "T6-persist-restart",
                                    "T7-archived-input-revives"};
  auto lines = util::split(out, "\n");
  // Carried over from name to name and never reset, which is what enforces the order. A missing
  // name moves it to the end, so the names after it fail as well.
  size_t at = 0;
  for (const auto& name : names) {
    std::string prefix = "[PASS] " + name + " \xE2\x80\x94 ";
    while (at < lines.size() && !lines[at].starts_with(prefix)) ++at;
    EXPECT_LT(at, lines.size()) << name << " missing or out of order\n" << out;
  }
  EXPECT_NE(out.find("[PASS] T5-auth-gate \xE2\x80\x94 noToken=401 badToken=401 (want 401/401)\n"), std::string::npos);
  // The leading newline makes the summary a line of its own, and nothing may be printed after it.
  EXPECT_TRUE(out.ends_with("\n=== ptyd selftest: 7 PASS, 0 FAIL ===\n")) << out;

  // No shell started for the run outlives it.
  EXPECT_TRUE(roles_e2e::waitFor([&] { return processesWithHome(dir.path()).empty(); }))
      << processesWithHome(dir.path()).size() << " processes left";
}

}  // namespace selftest_test
