// The Codex rollout header, its owner test, the folder key and the id form.
#include <gtest/gtest.h>

#include <fstream>

#include "harness/codex_meta.hpp"
#include "harness/conversation_id.hpp"
#include "harness/resume_cwd.hpp"
#include "util/temp_dir.hpp"

namespace {
// Writes small files into a temporary folder and checks what the Codex header reader takes from
// them. The header is the first line of a rollout file, and whatever cannot be read as one gives
// empty fields instead of an error. The remaining tests check pure functions: who owns a session,
// when two folder texts mean the same folder, and which strings are conversation ids.
std::string write(const TempDir& d, const std::string& name, const std::string& body) {
  std::string p = d / name;
  std::ofstream(p, std::ios::binary) << body;
  return p;
}
}  // namespace

TEST(CodexMeta, ReadsTheFirstLineOnly) {
  TempDir d;
  auto m = harness::readCodexMeta(
      write(d, "a.jsonl",
            R"({"type":"session_meta","payload":{"id":"I","cwd":"/w","originator":"o","source":{"k":1}}})"
            "\n{\"type\":\"x\"}\n"));
  EXPECT_EQ(m.Type, "session_meta");
  EXPECT_EQ(m.Payload.ID, "I");
  EXPECT_EQ(m.Payload.Cwd, "/w");
  // Source keeps its raw JSON text, which is why string sources in the ownership cases below carry
  // their own quotes.
  EXPECT_EQ(m.Payload.Source, R"({"k":1})");

  // A line of another type yields no payload, even if it has an id.
  EXPECT_EQ(harness::readCodexMeta(write(d, "b.jsonl", R"({"type":"response_item","payload":{"id":"I"}})")).Payload.ID,
            "");
  EXPECT_EQ(harness::readCodexMeta(write(d, "c.jsonl", "not json\n")).Type, "");
  EXPECT_EQ(harness::readCodexMeta(d / "missing.jsonl").Type, "");
  // A first line longer than the read limit is cut and fails to decode.
  std::string big = R"({"type":"session_meta","payload":{"id":"I","pad":")" + std::string(600 * 1024, 'x') + "\"}}\n";
  EXPECT_EQ(harness::readCodexMeta(write(d, "d.jsonl", big)).Type, "");
  auto head = harness::readHeadLine(write(d, "e.txt", "  one  \ntwo"), 100);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, "one");
}

TEST(CodexMeta, OwnedByTheInteractiveClient) {
  // The originator codex-tui is enough by itself. Otherwise the source must be the JSON string
  // cli; both are compared trimmed and without regard to case.
  struct {
    const char* originator;
    const char* source;
    bool owned;
  } cases[] = {
      {"Codex-TUI ", "", true},           {"codex_exec", R"("CLI")", true},
      {"codex_exec", R"(" cli ")", true}, {"codex_exec", R"({"subagent":"x"})", false},
      {"codex_exec", "", false},          {"codex_exec", "7", false},
      {"codex_exec", R"("exec")", false},
  };
  for (const auto& c : cases) {
    harness::codexMeta m;
    m.Payload.Originator = c.originator;
    m.Payload.Source = c.source;
    EXPECT_EQ(harness::codexMetaOwnedByCLI(m), c.owned) << c.originator << " " << c.source;
  }
}

TEST(ResumeCwdKey, SameFolderSameKey) {
  // None of these folders is created here, so the key is worked out from the text.
  EXPECT_EQ(harness::resumeCwdKey("  /home/me/app/ "), "/home/me/app");
  EXPECT_EQ(harness::resumeCwdKey("/home//me/./x/../app"), "/home/me/app");
  EXPECT_NE(harness::resumeCwdKey("/home/me/App"), harness::resumeCwdKey("/home/me/app"));  // Linux keeps case
  EXPECT_EQ(harness::resumeCwdKey("   "), "");
}

TEST(ConversationID, UUIDForm) {
  EXPECT_TRUE(harness::isConversationUUID("0199A1B2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"));
  EXPECT_FALSE(harness::isConversationUUID("0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5"));
  // Spaces are not trimmed, and the hyphens are required.
  EXPECT_FALSE(harness::isConversationUUID(" 0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"));
  EXPECT_FALSE(harness::isConversationUUID("0199a1b2c3d47e5f8a9b0c1d2e3f4a5b"));
}
