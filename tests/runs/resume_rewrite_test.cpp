// The offline rewrite of stored session snapshots into resume commands.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "runs/resume_rewrite.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
// Runs the offline resume rewrite on a temporary tree of JSON session records and checks its exit
// status, its printed report, the hints file and the records left on disk. The environment
// overrides point the home, state and session folders into that tree, so they have to be in place
// before a run and stay until the last one. One test mixes records that can be resumed with ones
// that cannot, then runs again to show nothing more changes; the other covers a missing and an
// empty session folder.
const std::string kRewriteU1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kRewriteU2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Parent folders come first because an ofstream does not create them. The stream is a temporary,
// so the file is flushed and closed before the next statement reads it.
void putFile(const std::string& path, const std::string& body) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << body;
}

// Arguments are pasted into the JSON without escaping, so they must not hold quotes or
// backslashes.
std::string record(const std::string& id, const std::string& ws, const std::string& run, const std::string& harness,
                   const std::string& transcript = "") {
  return R"({"id":")" + id + R"(","shell":"cmd","title":"t","workspace":")" + ws + R"(","run":")" + run +
         R"(","harness_id":")" + harness + R"(","transcript_path":")" + transcript +
         R"(","live":true,"cols":80,"rows":24,"saved_at":5,"snap_b64":"QUJD+/==","extra":{"k":[1,2.5,"x"]}})";
}

TEST(ResumeRewrite, RewritesWhatIsProvenAndReportsTheRest) {
  TempDir d;
  env::ScopedOverride home("HOME", d.path);
  env::ScopedOverride xdg("XDG_STATE_HOME", d / "state");
  env::ScopedOverride state("QUORVEL_BETA_STATE", d / "sessions");
  env::ScopedOverride r1("QZ_CLAUDE_RESUME", std::nullopt);
  env::ScopedOverride r2("QZ_HARNESS_RESUME", std::nullopt);
  std::string ws = d / "app", ws2 = d / "api", sess = d / "sessions";
  fs::create_directories(ws);
  fs::create_directories(ws2);
  // The id stands both in the file name and in the payload, and the payload's cwd is ws2, the
  // workspace s5 and s6 share.
  std::string rollout = d / ".codex/sessions/2026/01/02/rollout-x-" + kRewriteU2 + ".jsonl";
  putFile(rollout, R"({"type":"session_meta","payload":{"id":")" + kRewriteU2 + R"(","cwd":")" + ws2 +
                       R"(","originator":"codex-tui","source":"cli"}})"
                       "\n");

  // The test creates no file under /t, so the id in the expected command can only come from the
  // transcript path itself.
  putFile(sess + "/s1.json", record("s1", ws, "claude --model opus", "claude-code", "/t/" + kRewriteU1 + ".jsonl"));
  // s2 and s3 are both codex in the same workspace without a transcript path, so neither can be
  // matched to a session and both are skipped.
  putFile(sess + "/s2.json", record("s2", ws, "codex --no-alt-screen", "codex"));
  putFile(sess + "/s3.json", record("s3", ws, "codex", "codex"));
  putFile(sess + "/s4.json", record("s4", ws, "gemini", "gemini"));
  // s5 shares its folder with the rollout above but does not name it, and a matching cwd alone is
  // not accepted as proof.
  putFile(sess + "/s5.json", record("s5", ws2, "codex", "codex"));
  putFile(sess + "/s6.json", record("s6", ws2, "codex --no-alt-screen", "codex", rollout));
  putFile(sess + "/s7.json",
          record("s8", ws, "claude", "claude-code", "/t/" + kRewriteU1 + ".jsonl"));  // id is not its name
  // With no harness id, s9 gets neither a report line nor a hint.
  putFile(sess + "/s9.json", record("s9", ws, "bash", ""));
  putFile(sess + "/s10.json", "{not json");
  // Taken before the first run, which replaces the file's content.
  const std::string s1Before = *util::readFile(sess + "/s1.json");

  auto run = [] {
    std::ostringstream out;
    EXPECT_EQ(runs::runResumeRewrite(out), 0);
    return out.str();
  };
  auto q = [](const std::string& s) { return "\"" + s + "\""; };
  // Opens with the parenthesis that closes each SKIPPED reason.
  const std::string tail = ") -> restores fresh + scrollback\n";
  // Comparing the whole text also pins the order and the silence about s7, s9 and s10. The 2
  // rewritten are s1 and s6; the 6 capable are s1 to s6, skipped ones included. Existing arguments
  // such as --model opus stay, after the resume part.
  EXPECT_EQ(run(), "resume-rewrite: s1 -> " + q("claude --resume " + kRewriteU1 + " --model opus") + "\n" +
                       "resume-rewrite: s2 SKIPPED (ambiguous: 2 codex sessions share cwd " + q(ws) + tail +
                       "resume-rewrite: s3 SKIPPED (ambiguous: 2 codex sessions share cwd " + q(ws) + tail +
                       "resume-rewrite: s4 SKIPPED (no gemini transcript found for cwd " + q(ws) + tail +
                       "resume-rewrite: s5 SKIPPED (no Tarvik-owned Codex transcript was captured" + tail +
                       "resume-rewrite: s6 -> " + q("codex resume " + kRewriteU2 + " --no-alt-screen") + "\n" +
                       "resume-rewrite: rewrote 2 session(s); 6 resume-capable session(s) noted in resume_hints.txt\n");
  std::string hintsPath = d / "state/tarvik/resume_hints.txt";
  // A skipped session still gets its line, with an empty uuid.
  EXPECT_EQ(*util::readFile(hintsPath), "s1\tcwd=" + ws + "\tuuid=" + kRewriteU1 + "\tkind=claude-code\n" +
                                            "s2\tcwd=" + ws + "\tuuid=\tkind=codex\n" + "s3\tcwd=" + ws +
                                            "\tuuid=\tkind=codex\n" + "s4\tcwd=" + ws + "\tuuid=\tkind=gemini\n" +
                                            "s5\tcwd=" + ws2 + "\tuuid=\tkind=codex\n" + "s6\tcwd=" + ws2 +
                                            "\tuuid=" + kRewriteU2 + "\tkind=codex\n");
  struct stat st {};
  ASSERT_EQ(::stat(hintsPath.c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Only "run" changed; members the record type does not know survive.
  json before = json::parse(s1Before), after = json::parse(*util::readFile(sess + "/s1.json"));
  EXPECT_EQ(after["run"], "claude --resume " + kRewriteU1 + " --model opus");
  // Putting the old command back lets one comparison cover all the other members.
  after["run"] = before["run"];
  EXPECT_EQ(after, before);
  EXPECT_EQ(*util::readFile(sess + "/s7.json"),
            record("s8", ws, "claude", "claude-code", "/t/" + kRewriteU1 + ".jsonl"));
  for (const auto& e : fs::directory_iterator(sess)) EXPECT_FALSE(e.path().string().ends_with(".tmp"));

  // A second run changes nothing.
  const std::string s1Once = *util::readFile(sess + "/s1.json");
  std::string second = run();
  // An arrow followed by a quote occurs only in rewrite lines; skipped lines have "-> restores"
  // instead.
  EXPECT_EQ(second.find(" -> \""), std::string::npos) << second;
  EXPECT_NE(second.find("rewrote 0 session(s); 6 resume-capable"), std::string::npos) << second;
  EXPECT_EQ(*util::readFile(sess + "/s1.json"), s1Once);
}

TEST(ResumeRewrite, NoFolderAndNothingCapable) {
  TempDir d;
  env::ScopedOverride home("HOME", d.path);
  env::ScopedOverride xdg("XDG_STATE_HOME", d / "state");
  env::ScopedOverride state("QUORVEL_BETA_STATE", d / "missing");
  std::ostringstream out;
  EXPECT_EQ(runs::runResumeRewrite(out), 0);
  // A missing session folder is reported but still returns 0.
  EXPECT_EQ(out.str(), "resume-rewrite: no session dir: No such file or directory\n");

  fs::create_directories(d / "missing");
  std::ostringstream again;
  EXPECT_EQ(runs::runResumeRewrite(again), 0);
  EXPECT_EQ(again.str(),
            "resume-rewrite: rewrote 0 session(s); 0 resume-capable session(s) noted in resume_hints.txt\n");
  // With nothing capable the hints file is still written, with no lines in it.
  EXPECT_EQ(*util::readFile(d / "state/tarvik/resume_hints.txt"), "");
}

}  // namespace
