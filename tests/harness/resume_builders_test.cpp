// The resume commands of Claude Code, Codex, Gemini CLI and Hermes, built
// from a launch line and the conversation files a temporary home holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "harness/resume.hpp"
#include "harness/run_text.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/temp_dir.hpp"
#include "util/timefmt.hpp"

namespace {

namespace fs = std::filesystem;
// Checks how a launch line and the conversation files in a home directory become a resume command,
// or an empty string when nothing may be resumed. The Home fixture points HOME at a temporary
// folder; tests write transcripts there, set their times, and call the builders directly or
// through sessionResumeRun. Newest-file choices depend on those times, so a time is set after the
// file is written. Two fixed UUIDs tell conversations apart, and this one sorts below the other,
// which the tie between equal times relies on. The last tests cover guessed conversations and the
// ids a session holds.
const std::string kU1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kU2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Creates missing parent folders and replaces an existing file. The temporary stream is closed at
// the end of the statement, so the content is complete before the next call reads it. Writing also
// renews the modification time, so setMtime must come after put.
void put(const std::string& path, const std::string& body) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << body;
}

// Sets access and modification time to the same whole second, which lets tests produce exact ties.
void setMtime(const std::string& path, time_t sec) {
  struct timespec t[2] = {{sec, 0}, {sec, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), t, 0);
}

// Builds the first line of a Codex rollout file. The source goes in as raw JSON, so a text must
// bring its own quotes, while an object can be passed as it is.
std::string rollout(const std::string& id, const std::string& cwd, const std::string& originator = "codex_cli_rs",
                    const std::string& source = R"("cli")") {
  return R"({"type":"session_meta","payload":{"id":")" + id + R"(","cwd":")" + cwd + R"(","originator":")" +
         originator + R"(","source":)" + source + "}}\n";
}

// The order of the members matters: dir must exist before ws and the HOME override read its path,
// and in reverse the variables are restored before the folder goes. The switches start without a
// value, so settings of the developer's shell do not reach the tests.
class Home : public ::testing::Test {
 protected:
  TempDir dir;
  std::string ws = dir / "work/app";
  env::ScopedOverride home{"HOME", dir.path};
  env::ScopedOverride r1{"QZ_CLAUDE_RESUME", std::nullopt};
  env::ScopedOverride r2{"QZ_HARNESS_RESUME", std::nullopt};
  env::ScopedOverride r3{"QZ_CLAUDE_MODEL", std::nullopt};
  void SetUp() override { fs::create_directories(ws); }
  // The project folder is worked out at each call, when HOME already points at the temporary
  // folder.
  std::string claudeFile(const std::string& stem) { return harness::claudeProjectDir(ws) + "/" + stem + ".jsonl"; }
};

TEST(ResumeRest, CarriesFlagsAndRefusesWhatPicksAConversation) {
  const std::vector<std::string> codex = {"codex", "codex.cmd"};
  // The rest is what a resume command may carry over. An empty line is accepted with nothing to
  // carry, while a bare prompt word, a subcommand or a flag that picks a conversation refuses the
  // line. The command name must match whole and in its exact case, so "Codex" and "codexx" fail,
  // whereas "--Session-ID" is recognised despite its capitals.
  struct Case {
    std::string line, rest;
    bool ok;
  } cases[] = {
      {"", "", true},
      {"codex.cmd --no-alt-screen -m gpt-5", "--no-alt-screen -m gpt-5", true},
      {"codex -c 'model_reasoning_effort=\"high\"'", "-c 'model_reasoning_effort=\"high\"'", true},
      {"codex.cmd exec fix", "", false},
      {"codex.cmd --no-alt-screen --yolo do it", "", false},
      {"codex.cmd resume " + kU1, "", false},
      {"codex --last", "", false},
      {"codex --Session-ID x", "", false},
      {"Codex --no-alt-screen", "", false},
      {"codexx", "", false},
  };
  for (const auto& c : cases) {
    auto [rest, ok] = harness::harnessResumeRest(c.line, codex);
    EXPECT_EQ(ok, c.ok) << c.line;
    EXPECT_EQ(rest, c.rest) << c.line;
  }
  // The kept flags follow the id. An id that is no UUID yields an empty string, so it never
  // reaches a command line.
  EXPECT_EQ(harness::renderResumeTemplate("codex", kU1, "--x"), "codex resume " + kU1 + " --x");
  EXPECT_EQ(harness::renderResumeTemplate("codex", "not-a-uuid", ""), "");
  EXPECT_EQ(harness::renderResumeTemplate("grok", kU1, ""), "") << "no template";
}

TEST_F(Home, ClaudeBuilder) {
  put(claudeFile(kU1), "{}\n");
  put(claudeFile(kU2), "{}\n");
  // The second conversation is the newer one, so a result with the first id can only have come
  // from the transcript path.
  setMtime(claudeFile(kU1), 1000);
  setMtime(claudeFile(kU2), 2000);
  // A transcript whose file name is a UUID decides, with slashes or backslashes, even if another
  // conversation is newer. Without one, or with a name like not-a-uuid, the newest file of the
  // project folder is taken. Lines that already resume or continue give nothing, and claude.cmd
  // keeps its ending in the result.
  struct Case {
    std::string line, transcript, want;
  } cases[] = {
      {"", "/x/" + kU1 + ".jsonl", "claude --resume " + kU1},
      {"claude --model opus", "", "claude --resume " + kU2 + " --model opus"},
      {"claude.cmd --model opus", "C:\\x\\" + kU1 + ".jsonl", "claude.cmd --resume " + kU1 + " --model opus"},
      {"Claude --model opus", "", ""},
      {"claude --resume " + kU1, "", ""},
      {"claude --continue", "", ""},
      {"claude -r x", "", ""},
      {"claude -c", "", ""},
      {"claude -r", "", ""},
      {"claude -c --model x", "", ""},
      {"claude", "/x/not-a-uuid.jsonl", "claude --resume " + kU2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> t = {c.transcript};
    EXPECT_EQ(harness::sessionResumeRun("claude-code", "claude", c.line, ws, "", t), c.want) << c.line;
  }
  // Equal times: the lower name.
  setMtime(claudeFile(kU2), 1000);
  EXPECT_EQ(harness::claudeResumeRun("claude", ws, {""}), "claude --resume " + kU1);
  // A newest file whose name is no UUID yields nothing.
  put(claudeFile("notes"), "{}\n");
  setMtime(claudeFile("notes"), 5000);
  EXPECT_EQ(harness::claudeResumeRun("claude", ws, {""}), "");
}

TEST_F(Home, SwitchesOffOnlyOnZero) {
  std::string path = dir / "sessions/2026/01/02/rollout-a-" + kU1 + ".jsonl";
  put(path, rollout(kU1, ws));
  // The Claude path names a file that does not exist: the id is taken from the name alone. The
  // Codex path must be real, because its record is read.
  std::vector<std::string> ct = {"/p/" + kU1 + ".jsonl"}, xt = {path};
  {
    // Each switch covers its own side: with Claude's off, Codex still resumes.
    env::ScopedOverride off("QZ_CLAUDE_RESUME", "0");
    EXPECT_EQ(harness::sessionResumeRun("", "claude", "claude", ws, "", ct), "");
    EXPECT_NE(harness::sessionResumeRun("codex", "openai", "codex", ws, "", xt), "");
  }
  {
    // A value other than "0", even "false", leaves resuming on.
    env::ScopedOverride on("QZ_CLAUDE_RESUME", "false");
    EXPECT_NE(harness::sessionResumeRun("", "claude", "claude", ws, "", ct), "");
  }
  // The overrides of the blocks above have ended, so Claude's switch has no value again and its
  // resume must still work.
  env::ScopedOverride off("QZ_HARNESS_RESUME", "0");
  EXPECT_EQ(harness::sessionResumeRun("codex", "openai", "codex", ws, "", xt), "");
  EXPECT_NE(harness::sessionResumeRun("", "claude", "claude", ws, "", ct), "");
}

TEST_F(Home, CodexBuilderAndCleaning) {
  std::string root = harness::codexSessionsRoot();
  std::string path = root + "/2026/01/02/rollout-t-" + kU1 + ".jsonl";
  // The recorded folder ends in a slash and must still equal the workspace without one.
  put(path, rollout(kU1, ws + "/"));
  EXPECT_EQ(harness::sessionResumeRun("", "openai", "codex --no-alt-screen", ws, "", {path}),
            "codex resume " + kU1 + " --no-alt-screen");
  // A matching rollout exists on disk, yet without a recorded path there is no resume: Codex
  // conversations are not guessed from the newest file here.
  EXPECT_EQ(harness::sessionResumeRun("", "openai", "codex --no-alt-screen", ws, "", {}), "");
  EXPECT_EQ(harness::sessionResumeRun("agy", "gemini", "gemini", ws, "", {}), "") << "provider counts without an id";
  // The command in the line outweighs the stored provider "cmd".
  EXPECT_EQ(harness::providerFromRun("codex.cmd --no-alt-screen", "cmd"), "openai");

  // The stored resume survives only when the rollout proves it.
  std::string stored = "codex resume " + kU1 + " --no-alt-screen";
  // The second value says whether the line was changed. A line with proof comes back as it was,
  // with false.
  EXPECT_EQ(harness::sanitizeCodexResumeRun(stored, ws, {path}), std::make_pair(stored, false));
  std::string other = dir / "elsewhere";
  EXPECT_EQ(harness::codexResumeRun("codex", other, {path}), "") << "another folder";
  // Without proof, "resume" and the id are taken out and the other flags stay, so the session can
  // still start afresh.
  EXPECT_EQ(harness::sanitizeCodexResumeRun(stored, other, {path}),
            std::make_pair(std::string("codex --no-alt-screen"), true));
  std::string upper = "codex resume " + std::string("0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_TRUE(harness::sanitizeCodexResumeRun(upper, ws, {path}).second) << "the id must match exactly";
  EXPECT_TRUE(harness::sanitizeCodexResumeRun(stored, ws, {}).second);
  // A line with no resume in it needs no proof and is left alone, even with no rollout given.
  EXPECT_EQ(harness::sanitizeCodexResumeRun("codex --no-alt-screen", ws, {}).second, false);

  // Ownership: the interactive client's originator in any case, or the
  // source text "cli"; a source object never counts.
  std::string a = root + "/2026/01/03/rollout-a-" + kU2 + ".jsonl";
  // The capitals and the trailing blank in the originator must not matter. The source is an object
  // here, so the originator alone makes this conversation count.
  put(a, rollout(kU2, ws, "Codex-TUI ", "{\"x\":1}"));
  EXPECT_EQ(harness::codexResumeRun("codex", ws, {a}), "codex resume " + kU2);
  put(a, rollout(kU2, ws, "vscode", "{\"cli\":1}"));
  EXPECT_EQ(harness::codexResumeRun("codex", ws, {a}), "");
  put(a, rollout(kU2, ws, "vscode", "\"CLI\""));
  EXPECT_EQ(harness::codexResumeRun("codex", ws, {a}), "codex resume " + kU2);
  // A first line over 512 KiB is no record.
  std::string big = R"({"type":"session_meta","payload":{"id":")" + kU2 + R"(","cwd":")" + ws +
                    R"(","originator":"codex-tui","pad":")" + std::string(524288, 'x') + "\"}}\n";
  // The padding alone is 524288 = 512 * 1024 characters, so with the fields around it the line
  // passes the limit. Its originator would otherwise qualify.
  put(a, big);
  EXPECT_EQ(harness::codexResumeRun("codex", ws, {a}), "");

  // The lookup needs both the id and the folder to match; the same id asked for from another
  // folder finds nothing.
  EXPECT_EQ(harness::codexTranscriptPathByID(root, kU1, ws), path);
  EXPECT_EQ(harness::codexTranscriptPathByID(root, kU1, other), "");
  auto before = harness::codexRolloutPathSet(root);
  // The set counts files by path and does not judge their content: the one with the overlong first
  // line is included.
  EXPECT_EQ(before.size(), 2u);
  // The file name carries no UUID, so the match must come from the record inside. The first
  // rollout belongs to this folder too, but is left out because it is already in the earlier set.
  std::string fresh = root + "/2026/01/04/rollout-n-x.jsonl";
  put(fresh, rollout("7c9e6679-7425-40de-944b-e07fc1f90ae8", ws));
  EXPECT_EQ(harness::newCodexCLIPathsForCwd(root, ws, before), std::vector<std::string>{fresh});
  EXPECT_TRUE(harness::newCodexCLIPathsForCwd(root, other, before).empty());
}

TEST(CodexRunLines, InteractiveAndExit) {
  // An empty line counts as interactive, and so does a prompt after the command. Here the name is
  // matched in any case, unlike in harnessResumeRest.
  for (const char* yes : {"", "codex", "codex.cmd --no-alt-screen", "CODEX resume x", "codex fix it"})
    EXPECT_TRUE(harness::interactiveCodexRun(yes)) << yes;
  // Subcommands such as exec or login do not open a conversation to type in, so they are not
  // interactive.
  for (const char* no : {"codex.cmd exec x", "codex login", "codex mcp", "bash", "codex.exe"})
    EXPECT_FALSE(harness::interactiveCodexRun(no)) << no;
  // Blanks and case are ignored, but the command must be the whole text: "/quit now" is an
  // ordinary message.
  EXPECT_TRUE(harness::isCodexExitRequest("  /QUIT "));
  EXPECT_FALSE(harness::isCodexExitRequest("/quit now"));
}

TEST_F(Home, GeminiChatsAndNewest) {
  std::string gh = dir / ".gemini";
  // The folder is stored with two trailing slashes and must still match the workspace. The slug
  // becomes part of a path, which is why "../x" has to be refused.
  put(gh + "/projects.json", R"({"projects":{")" + ws + R"(//":"app-slug","/other":"../x"}})");
  std::string chats = harness::geminiChatsDir(ws);
  EXPECT_EQ(chats, gh + "/tmp/app-slug/chats");
  EXPECT_EQ(harness::geminiChatsDir("/other"), "") << "a slug with .. is refused";
  EXPECT_EQ(harness::geminiResumeRun("gemini", "/other"), "");

  // Writes a head line and one user message, since a file without a message would be passed over,
  // and then sets the time.
  auto session = [&](const std::string& name, const std::string& id, const std::string& kind, time_t at) {
    put(chats + "/" + name, R"({"sessionId":")" + id + R"(","projectHash":"h","kind":")" + kind + "\"}\n" +
                                R"({"id":"m1","type":"user","content":[{"text":"fix the build"}]})" + "\n");
    setMtime(chats + "/" + name, at);
  };
  session("session-a.jsonl", kU1, "main", 100);
  // This file is newer but belongs to a subagent, so the older main conversation must be chosen.
  session("session-b.json", kU2, "subagent", 200);
  EXPECT_EQ(harness::newestGeminiSessionID(chats), std::make_pair(kU1, std::string()));
  EXPECT_EQ(harness::geminiResumeRun("gemini -m x", ws), "gemini --resume " + kU1 + " -m x");
  // A different id with the same time of 100 as session-a: neither is newer, so the result is a
  // reason in place of an id, and no resume command.
  session("session-c.jsonl", kU2, "", 100);
  EXPECT_EQ(harness::newestGeminiSessionID(chats),
            std::make_pair(std::string(), "ambiguous: 2+ equally-new gemini sessions in " + chats));
  EXPECT_EQ(harness::geminiResumeRun("gemini", ws), "");
  session("session-c.jsonl", kU1, "", 100);
  EXPECT_EQ(harness::newestGeminiSessionID(chats).first, kU1) << "the same id twice is no ambiguity";
}

// Gemini CLI writes a session file as soon as it starts, and refuses to
// resume one in which nothing was said ("No previous sessions found for this
// project"): such a file is passed over for an older conversation, or none.
TEST_F(Home, GeminiResumesOnlyAConversationWithSomethingInIt) {
  std::string gh = dir / ".gemini";
  put(gh + "/projects.json", R"({"projects":{")" + ws + R"(":"app-slug"}})");
  std::string chats = gh + "/tmp/app-slug/chats";
  // The head every case below starts with. It carries the second id, so the result shows whether
  // this file or the older one was resumed.
  const std::string head = R"({"sessionId":")" + kU2 +
                           R"(","projectHash":"9f2c","startTime":"2026-12-17T10:00:00.000Z",)"
                           R"("lastUpdated":"2026-12-17T10:00:00.000Z","kind":"main"})"
                           "\n";
  // The file is a log whose lines are applied in order. An empty answer gains content through a
  // later patch and then counts; a rewind to "a" removes "a" itself, as does removeIds. Text
  // starting with "/" or "?" after blanks is a command and says nothing, and neither does an info
  // line. Damaged lines are skipped without giving up the file.
  struct Case {
    const char* name;
    std::string body;
    bool resumable;
  } cases[] = {
      {"only the head", head, false},
      {"a command and a help question",
       head +
           R"({"id":"a","type":"user","content":[{"text":"/model"}]})"
           "\n" +
           R"({"id":"b","type":"user","content":"  ?help"})"
           "\n" +
           R"({"id":"c","type":"info","content":"Model set"})"
           "\n",
       false},
      {"an empty answer",
       head + R"({"id":"a","type":"gemini","content":"","toolCalls":[],"thoughts":[]})"
              "\n",
       false},
      {"a task",
       head + R"({"id":"a","type":"user","content":[{"text":"make the tests pass"}]})"
              "\n",
       true},
      {"an answer with tool calls",
       head + R"({"id":"a","type":"gemini","content":"","toolCalls":[{"id":"t"}]})"
              "\n",
       true},
      {"an answer filled in later",
       head +
           R"({"id":"a","type":"gemini","content":""})"
           "\n" +
           R"({"$patch":{"id":"a","content":"Done."}})"
           "\n",
       true},
      {"a task rewound away",
       head +
           R"({"id":"a","type":"user","content":"fix it"})"
           "\n" +
           R"({"$rewindTo":"a"})"
           "\n",
       false},
      {"a task removed",
       head +
           R"({"id":"a","type":"user","content":"fix it"})"
           "\n" +
           R"({"$patch":{"removeIds":["a"]}})"
           "\n",
       false},
      {"a whole list set at once",
       head + R"({"$set":{"messages":[{"id":"a","type":"user","content":[{"text":"hi"}]}]}})"
              "\n",
       true},
      {"damaged lines", head + "{\"id\":\n[1,2]\nnot json\n", false},
  };
  // The fallback for the cases below: an older conversation with a real message. At time 100 it
  // loses to the newer file at 200 unless that one is passed over.
  const std::string older = chats + "/session-2026-12-16T09-00-" + kU1.substr(0, 8) + ".jsonl";
  put(older, R"({"sessionId":")" + kU1 +
                 R"(","projectHash":"9f2c","kind":"main"})"
                 "\n" +
                 R"({"id":"x","type":"user","content":[{"text":"earlier work"}]})"
                 "\n");
  setMtime(older, 100);
  const std::string newer = chats + "/session-2026-12-17T10-00-" + kU2.substr(0, 8) + ".jsonl";
  for (const auto& c : cases) {
    put(newer, c.body);
    // Needed in each round, because rewriting the file gives it the current time.
    setMtime(newer, 200);
    EXPECT_EQ(harness::geminiSessionResumable(newer), c.resumable) << c.name;
    EXPECT_EQ(harness::geminiResumeRun("gemini", ws), "gemini --resume " + (c.resumable ? kU2 : kU1)) << c.name;
  }
  // The older one-document form.
  const std::string legacy = chats + "/session-legacy.json";
  // The document is broken across two lines, and neither is valid JSON alone, so this form must be
  // parsed as a whole.
  put(legacy, R"({"sessionId":")" + kU2 +
                  R"(","projectHash":"9f2c","messages":[)"
                  "\n" +
                  R"({"id":"a","type":"user","content":"port it"}]})"
                  "\n");
  EXPECT_TRUE(harness::geminiSessionResumable(legacy));
  put(legacy, R"({"sessionId":")" + kU2 + R"(","projectHash":"9f2c","messages":[]})");
  EXPECT_FALSE(harness::geminiSessionResumable(legacy));
  // Nothing said anywhere: no resume at all, Gemini starts afresh.
  ::unlink(legacy.c_str());
  put(older, R"({"sessionId":")" + kU1 +
                 R"(","projectHash":"9f2c","kind":"main"})"
                 "\n");
  // Now both files hold just a head, so falling back from the newer one finds nothing either.
  put(newer, head);
  EXPECT_EQ(harness::geminiResumeRun("gemini", ws), "");
  // A file that does not exist counts as not resumable instead of raising an error.
  EXPECT_FALSE(harness::geminiSessionResumable(chats + "/session-missing.jsonl"));
}

TEST(HermesResume, FlagsIdsAndPick) {
  const std::string id = "20260102_030405_abcd12";
  // The resume flag goes directly after the command, and the other flags keep their order behind
  // it.
  EXPECT_EQ(harness::hermesResumeRun("hermes -m glm-5.2 --provider custom:zai-coding", id),
            "hermes --resume " + id + " -m glm-5.2 --provider custom:zai-coding");
  // The path and the .bat ending give way to plain "hermes". The earlier --resume is dropped with
  // its id, so the line never names two sessions.
  EXPECT_EQ(harness::hermesResumeRun("C:\\AI\\Tools\\hermes.bat --resume 20250101_000000_ffff -m x", id),
            "hermes --resume " + id + " -m x");
  EXPECT_EQ(harness::hermesResumeRun("hermes fix this", id), "") << "a bare prompt word";
  EXPECT_EQ(harness::hermesResumeRun("hermes", "2026_01"), "");
  // An empty launch line is enough here, because the id comes in as an argument and not from a
  // file.
  EXPECT_EQ(harness::sessionResumeRun("hermes", "hermes", "", "", id, {}), "hermes --resume " + id);
  // The last session named in the text wins, and the blank after the colon is optional.
  EXPECT_EQ(harness::scanHermesSessionID("Session: 20260101_000000_aaaa\nSession:20260101_000001_bbbb"),
            "20260101_000001_bbbb");

  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The digits of the id are read as local time, so the zone is set to UTC first. 2026-01-02
  // 03:04:05 is then 1767323045 seconds after the epoch.
  auto [born, ok] = harness::hermesIDBornAt("20260102_030405_abcd");
  ASSERT_TRUE(ok);
  using namespace std::chrono;
  EXPECT_EQ(duration_cast<seconds>(born.time_since_epoch()).count(), 1767323045);
  // The session was born at 03:04:05. The first entry is 11 s earlier and is out, the second is 5
  // s later and is picked, the third is 235 s later. Leading blanks on a line do not matter.
  std::string list = "20260102_030354_aaaa  old\n 20260102_030410_bbbb new\n20260102_030800_cccc late\n";
  EXPECT_EQ(harness::hermesPickSessionID(list, born), "20260102_030410_bbbb");
  EXPECT_EQ(harness::hermesPickSessionID("20260102_030355_dddd", born), "20260102_030355_dddd") << "10 s before counts";
}

TEST(ResumeKind, ClassifiesStoredRecords) {
  // The parameter named harness does not hide the namespace: a name in front of "::" is looked up
  // among namespaces and types, not variables.
  auto kind = [](std::string run, std::string provider, std::string harness) {
    harness::resumeRecord r;
    r.run = run;
    r.provider = provider;
    r.harnessId = harness;
    return harness::resumeKindOf(r);
  };
  EXPECT_EQ(kind("claude.exe", "", ""), "claude-code");
  EXPECT_EQ(kind("", "", "claude-code"), "claude-code");
  EXPECT_EQ(kind("codex.cmd", "", ""), "codex");
  EXPECT_EQ(kind("", "codex", ""), "codex");
  EXPECT_EQ(kind("", "gemini", ""), "gemini");
  // A command that names another tool outweighs the provider, so "agy" is not taken for Gemini
  // CLI. The provider decides where the command is empty.
  EXPECT_EQ(kind("agy", "gemini", ""), "");
  EXPECT_EQ(kind("bash", "", ""), "");
}

}  // namespace

namespace {

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, so a wrong
// path shows up in the expectations of the tests and not here.
std::string realCLIFixture(const std::string& name) {
  std::ifstream f(std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/realcli/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

// A session with no conversation on record resumes the newest conversation
// of its folder only when that conversation began after the session's
// console started and no other session of the host holds it; otherwise it
// has nothing to resume. The conversations are as Claude Code 2.1.351 and
// Gemini CLI 0.72.0 wrote them.
TEST_F(Home, AGuessedConversationMustHaveBegunInTheSessionAndBeNobodyElses) {
  const std::string claudeID = "5bcb0888-b7c3-4108-b521-9e4f5a557935";
  const std::string geminiID = "b88a374f-c720-41e5-b2e6-f9652c72bed8";
  // The file name must carry the conversation's id, because Claude's id is taken from the name.
  put(claudeFile(claudeID), realCLIFixture("transcript-claude.jsonl"));
  // Must be written before geminiChatsDir is asked below, which finds the folder through this
  // file.
  put(dir / ".gemini/projects.json", R"({"projects":{")" + ws + R"(":"app"}})");
  const std::string geminiFile = harness::geminiChatsDir(ws) + "/session-2026-12-18T11-13-b88a374f.jsonl";
  put(geminiFile, realCLIFixture("chat-gemini.jsonl"));
  // The result is dereferenced unchecked, so pass well-formed times only.
  auto at = [](const char* t) { return *util::parseRFC3339(t); };
  struct Harness {
    const char* id;
    std::string conversation;
    util::WallTime began;
    std::string resumed;
  } harnesses[] = {
      {"claude-code", claudeID, at("2026-12-18T11:13:12.774Z"), "claude --resume " + claudeID},
      {"gemini", geminiID, at("2026-12-18T11:13:50.215Z"), "gemini --resume " + geminiID},
  };
  for (const auto& h : harnesses) {
    // The files were written a moment ago, so the start must come from the recorded times inside
    // them, to the millisecond, and not from the file's own time.
    EXPECT_EQ(harness::conversationBegan(h.id == std::string("gemini") ? geminiFile : claudeFile(claudeID)), h.began)
        << h.id;
    // Two starts around the conversation's beginning: 5 s before it, so that it can belong to the
    // session, and 1 s after it, so that it cannot.
    const auto earlier = h.began - std::chrono::seconds(5), later = h.began + std::chrono::seconds(1);
    // The rivals are the start times of other sessions. One that started 60 s before this session
    // was also running when the conversation began, so it could be its owner and nothing is
    // resumed. One that started 1 s after the beginning cannot be. An empty bornAt means the start
    // is unknown, which refuses the guess.
    struct Case {
      const char* name;
      util::WallTime bornAt;
      std::set<std::string> claimed;
      std::vector<util::WallTime> rivals;
      bool resumes;
    } cases[] = {
        {"began in the session", earlier, {}, {}, true},
        {"began before the session (the user's own)", later, {}, {}, false},
        {"held by another session", earlier, {h.conversation}, {}, false},
        {"the session's start unknown", {}, {}, {}, false},
        {"another session started before it too", earlier, {}, {earlier - std::chrono::seconds(60)}, false},
        {"the other sessions started after it began", earlier, {}, {later}, true},
    };
    for (const auto& c : cases) {
      harness::ResumeGuard guard{c.bornAt, c.claimed, c.rivals};
      // Filled beforehand, so the check below notices if a refused guess leaves the old value
      // standing.
      std::string guessed = "stale";
      const std::string line = h.id == std::string("gemini") ? "gemini" : "claude";
      // The single empty transcript means that no conversation is on record, which forces the
      // builder to guess.
      EXPECT_EQ(harness::sessionResumeRun(h.id, "", line, ws, "", {""}, &guard, &guessed), c.resumes ? h.resumed : "")
          << h.id << ": " << c.name;
      EXPECT_EQ(guessed, c.resumes ? h.conversation : "") << h.id << ": " << c.name;
    }
  }
  // A conversation on record is the session's own: nothing to weigh.
  harness::ResumeGuard strict{at("2030-01-01T00:00:00Z"), {kU1}, {}};
  std::string guessed;
  EXPECT_EQ(
      harness::sessionResumeRun("claude-code", "claude", "claude", ws, "", {"/x/" + kU1 + ".jsonl"}, &strict, &guessed),
      "claude --resume " + kU1);
  EXPECT_EQ(guessed, "");
}

TEST_F(Home, WhatASessionHolds) {
  const std::string geminiFile = dir / "chats/session-x.jsonl";
  // The name "session-x" holds no id, so the expected one can only be read from the content.
  put(geminiFile, realCLIFixture("chat-gemini.jsonl"));
  // Ids from the launch line and from the transcript are joined, so a session may hold two. In the
  // rollout name the date comes first and the id is the UUID at the end. Words that are no UUID
  // add nothing.
  struct Case {
    std::string run, transcript;
    std::set<std::string> want;
  } cases[] = {
      {"claude --resume " + kU1 + " --model opus", "", {kU1}},
      {"codex resume " + kU1,
       "/h/.codex/sessions/2026/12/18/rollout-2026-12-18T11-13-12-" + kU2 + ".jsonl",
       {kU1, kU2}},
      {"hermes -r " + kU2, "/h/.claude/projects/p/" + kU1 + ".jsonl", {kU1, kU2}},
      {"gemini", geminiFile, {"b88a374f-c720-41e5-b2e6-f9652c72bed8"}},
      {"claude --resume not-an-id", "/x/notes.jsonl", {}},
      {"", "", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(harness::heldConversationIDs(c.run, c.transcript), c.want) << c.run << " | " << c.transcript;
}
