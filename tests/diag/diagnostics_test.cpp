/*
 * Fixes how diagnostic text is scrubbed and under which conditions a crash report reaches the
 * disk. Redaction is first tested as a plain text function, then once more through
 * writeCrashReport, which takes its secrets from a source registered beforehand. The switch, the
 * folder and the clock are set through scoped objects that undo themselves, but the secret source
 * has no such guard and is cleared by hand.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "diag/diagnostics.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/file_probe.hpp"
#include "util/temp_dir.hpp"

namespace {
// The marks are the single angle quotes U+2039 and U+203A in UTF-8. A hex escape runs on over hex
// digits, so a word starting with a to f directly after one would be swallowed.
const std::string R = "\xE2\x80\xB9redacted\xE2\x80\xBA";
const std::string P = "\xE2\x80\xB9path\xE2\x80\xBA";
}  // namespace

TEST(Redact, Forms) {
  const std::string devTok = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";  // 43 characters
  // The cases depend on this length: 43 such characters standing alone are redacted, while the
  // same text with an X added, 44 in all, stays.
  ASSERT_EQ(devTok.size(), 43u);
  struct Case {
    std::string in;
    std::vector<std::string> secrets;
    std::string want;
  } cases[] = {
      {"k=12345 and 12345", {"12345"}, "k=12345 and 12345"},
      {"k=123456 and 123456", {" 123456 "}, "k=" + R + " and " + R},
      {"Authorization: Bearer abc.def", {}, "Bearer " + R},
      {"got bearer XYZ here", {}, "got Bearer " + R + " here"},
      {"t=ghp_abcdefghijklmnop1234 x", {}, "t=" + R + " x"},
      {"github_pat_11AB_cd", {}, R},
      {"open C:\\Users\\ana\\project\\notes.txt failed", {}, "open " + P + "/notes.txt failed"},
      {"/home/ana/.config/x: denied", {}, P + "/x: denied"},
      {"C:\\Users\\ana\\", {}, P + "/ana"},
      {"see /root/a and /Users/b/c.txt", {}, "see " + P + "/a and " + P + "/c.txt"},
      {"GET /api/attach?session=s1&token=sekret&x=1", {}, "GET /api/attach?session=s1&token=" + R + "&x=1"},
      {"device " + devTok + " seen", {}, "device " + R + " seen"},
      {"quorvel-ticket." + devTok, {}, "quorvel-ticket." + R},
      {"longer " + devTok + "X stays", {}, "longer " + devTok + "X stays"},
      {"grant ofg_" + devTok + " issued", {}, "grant " + R + " issued"},
      {"GET /api/files/get?path=x&grant=fg_AbCdEfGhIjKlMnOpQrStUvWxYz012345",
       {},
       "GET /api/files/get?path=x&grant=" + R},
      {"\"token\":\"ofg_" + devTok + "\"", {}, "\"token\":\"" + R + "\""},
      {"config fg_short and ofg_x stay", {}, "config fg_short and ofg_x stay"},
      // URLs stay readable: a scheme is no drive letter, a URL path no home folder.
      {"Get \"http://127.0.0.1:8099/api/diag\": refused", {}, "Get \"http://127.0.0.1:8099/api/diag\": refused"},
      {"GET https://example.com/home/docs failed", {}, "GET https://example.com/home/docs failed"},
      {"see C:/Users/ana/x.txt and d:\\y\\z", {}, "see " + P + "/x.txt and " + P + "/z"},
      {"cfg=/home/ana/.cfg x", {}, "cfg=" + P + "/.cfg x"},
  };
  for (const auto& c : cases) EXPECT_EQ(diag::redactDiagnostic(c.in, c.secrets), c.want) << c.in;
}

TEST(Diagnostics, SwitchAndFolder) {
  // The value is trimmed and compared without regard to case; an empty one means off.
  for (auto [v, on] : std::vector<std::pair<const char*, bool>>{
           {"1", true}, {" Yes ", true}, {"ON", true}, {"true", true}, {"0", false}, {"no", false}, {"", false}}) {
    env::ScopedOverride d("TARVIK_DIAGNOSTICS", std::string(v));
    EXPECT_EQ(diag::diagnosticsEnabled(), on) << v;
  }
  env::ScopedOverride tmp("TMPDIR", "/var/tmpx");
  {
    // A folder of blanks counts as not set, so the name is built under TMPDIR.
    env::ScopedOverride dir("TARVIK_DIAGNOSTICS_DIR", "   ");
    EXPECT_EQ(diag::diagnosticsDir(), "/var/tmpx/tarvik-diagnostics");
  }
  env::ScopedOverride dir("TARVIK_DIAGNOSTICS_DIR", " /d/x ");
  EXPECT_EQ(diag::diagnosticsDir(), "/d/x");
}

TEST(CrashReport, WrittenRedactedPrivateAndNeverReplaced) {
  TempDir t;
  env::ScopedOverride on("TARVIK_DIAGNOSTICS", "1");
  env::ScopedOverride dir("TARVIK_DIAGNOSTICS_DIR", t / "diag");
  diag::setCrashReportSecretSource([] { return std::vector<std::string>{"owner-secret-token"}; });
  util::FakeClock clock;
  util::ScopedClock sc(clock);

  std::string a = diag::writeCrashReport("boom owner-secret-token", "frame /home/ana/src/x.cpp\n");
  std::string b = diag::writeCrashReport("second", "");  // same millisecond
  // Cleared before the first ASSERT, since a failing one leaves the test at once and the source
  // would remain for later tests.
  diag::setCrashReportSecretSource(nullptr);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  // The file name only goes down to milliseconds and the fake clock stands still, so the second
  // report has to find another name instead of replacing the first.
  EXPECT_NE(a, b);
  EXPECT_EQ(std::filesystem::path(a).filename(), "crash-20270115-080000.000.log");
  std::string text = slurp(a);
  EXPECT_TRUE(text.starts_with("tarvik crash report\nwhen: 2027-01-15T08:00:00Z\nruntime: ")) << text;
  EXPECT_NE(text.find("panic: boom " + R + "\n\nframe " + P + "/x.cpp\n"), std::string::npos) << text;
  EXPECT_NE(slurp(b).find("panic: second"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions: owner only, for the file and
  // for its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((t / "diag").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(CrashReport, NothingWhenOffOrSharedFolderIsUnsafe) {
  TempDir t;
  env::ScopedOverride tmp("TMPDIR", t.path);
  // With no folder named, reports go to the one under TMPDIR, here inside the test's own
  // directory.
  env::ScopedOverride dir("TARVIK_DIAGNOSTICS_DIR", std::nullopt);
  {
    env::ScopedOverride off("TARVIK_DIAGNOSTICS", std::nullopt);
    EXPECT_EQ(diag::writeCrashReport("x", ""), "");
    // When switched off, not even the folder is created.
    EXPECT_FALSE(std::filesystem::exists(t / "tarvik-diagnostics"));
  }
  env::ScopedOverride on("TARVIK_DIAGNOSTICS", "1");
  // A folder someone else could read or write.
  ASSERT_EQ(::mkdir((t / "tarvik-diagnostics").c_str(), 0777), 0);
  ::chmod((t / "tarvik-diagnostics").c_str(), 0777);
  // The chmod is needed because mkdir's mode is reduced by the umask. An existing folder open to
  // others is refused, and the empty path says that nothing was written.
  EXPECT_EQ(diag::writeCrashReport("x", ""), "");
  // A symlink planted where the folder should be.
  ::rmdir((t / "tarvik-diagnostics").c_str());
  ASSERT_EQ(::mkdir((t / "elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((t / "elsewhere").c_str(), (t / "tarvik-diagnostics").c_str()), 0);
  // The target is private with mode 0700, so it is the link itself that is refused; the next check
  // shows that nothing was written through it.
  EXPECT_EQ(diag::writeCrashReport("x", ""), "");
  EXPECT_TRUE(std::filesystem::is_empty(t / "elsewhere"));
  // Our own private folder works.
  ::unlink((t / "tarvik-diagnostics").c_str());
  // Nothing is in the way after the unlink, so the call creates the folder itself.
  std::string p = diag::writeCrashReport("x", "");
  EXPECT_TRUE(p.starts_with(t / "tarvik-diagnostics/crash-")) << p;
}
