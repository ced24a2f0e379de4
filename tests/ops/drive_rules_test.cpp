// The pure rules of the operator commands: option readers, the flag order of
// `type`, screen tails, the smoke verdicts and the diag rendering.
#include <gtest/gtest.h>

#include "ops/cli_args.hpp"
#include "ops/client_diag.hpp"
#include "ops/drive.hpp"
#include "ops/smoke.hpp"
#include "util/env.hpp"
#include "util/flagset.hpp"
#include "util/json.hpp"
#include "util/timefmt.hpp"

namespace {

using Words = std::vector<std::string>;

// The option is matched as a whole word or up to its "=", so --outx does not count as --out. The
// first occurrence wins, and even the first word of the list is looked at. The found flag tells a
// missing value from an empty one.
TEST(CliArgValue, FormsAndOrder) {
  struct Case {
    Words args;
    std::string value;
    bool found;
  } cases[] = {
      {{"bundle", "--out", "a.zip"}, "a.zip", true},
      {{"bundle", "--out=b.zip"}, "b.zip", true},
      {{"--out=first.zip", "--out", "second.zip"}, "first.zip", true},
      {{"bundle", "--out"}, "", false},  // last word without a value
      {{"bundle"}, "", false},
      {{"--outx", "y"}, "", false},
  };
  for (const auto& c : cases) {
    auto [v, found] = ops::cliArgValue(c.args, "--out");
    EXPECT_EQ(v, c.value) << testing::PrintToString(c.args);
    EXPECT_EQ(found, c.found) << testing::PrintToString(c.args);
  }
}

// The shared parser of screen, type, key, expect and smoke: flags before or
// after the positional words, as the usage lines show them.
TEST(FlagSet, FlagsBeforeOrAfterThePositionalWords) {
  struct Case {
    Words args;
    Words rest;
    bool enter;
    int64_t tail;
    std::chrono::nanoseconds timeout;
  } cases[] = {
      {{"s1", "--tail", "5"}, {"s1"}, false, 5, std::chrono::seconds(30)},
      {{"--tail=5", "s1"}, {"s1"}, false, 5, std::chrono::seconds(30)},
      {{"s1", "ready", "--timeout", "5s"}, {"s1", "ready"}, false, 0, std::chrono::seconds(5)},
      {{"s3", "hello", "--enter", "world", "-timeout=1.5s"},
       {"s3", "hello", "world"},
       true,
       0,
       std::chrono::milliseconds(1500)},
      // A lone dash and words with inner dashes are words.
      {{"s1", "-", "a-b"}, {"s1", "-", "a-b"}, false, 0, std::chrono::seconds(30)},
      // "--" ends the flags: what follows is text even when it names one.
      {{"s1", "--", "--enter", "--tail", "3"}, {"s1", "--enter", "--tail", "3"}, false, 0, std::chrono::seconds(30)},
  };
  for (const auto& c : cases) {
    // Each case gets a new set, because the parser writes through the pointers handed out here and
    // a value left by one case would show up in the next.
    util::FlagSet fs("t");
    bool* enter = fs.boolFlag("enter", false, "");
    int64_t* tail = fs.intFlag("tail", 0, "");
    auto* timeout = fs.durationFlag("timeout", std::chrono::seconds(30), "");
    std::string diag;
    // A failed parse ends the test here, since the words and values compared below mean nothing
    // after an error.
    ASSERT_EQ(fs.parseInterspersed(c.args, diag), util::FlagSet::Outcome::Ok) << testing::PrintToString(c.args) << diag;
    EXPECT_EQ(fs.rest(), c.rest) << testing::PrintToString(c.args);
    EXPECT_EQ(*enter, c.enter) << testing::PrintToString(c.args);
    EXPECT_EQ(*tail, c.tail) << testing::PrintToString(c.args);
    EXPECT_EQ(*timeout, c.timeout) << testing::PrintToString(c.args);
  }
  util::FlagSet fs("t");
  fs.intFlag("tail", 0, "");
  std::string diag;
  // A flag the set does not define is an error before or after the words,
  // named in the diagnostic; text that starts with a dash follows "--".
  for (Words args : {Words{"--nope", "s1"}, Words{"s1", "--nope"}, Words{"s1", "hi", "-x"}}) {
    EXPECT_EQ(fs.parseInterspersed(args, diag), util::FlagSet::Outcome::Error) << testing::PrintToString(args);
    // The diagnostic writes a flag with one dash however it was typed, so --nope is reported as
    // -nope. In the third list the unknown flag is the last word, -x.
    EXPECT_TRUE(diag.starts_with("flag provided but not defined: " + std::string(args.back() == "-x" ? "-x" : "-nope")))
        << diag;
  }
  ASSERT_EQ(fs.parseInterspersed({"s1", "--", "-x"}, diag), util::FlagSet::Outcome::Ok);
  EXPECT_EQ(fs.rest(), (Words{"s1", "-x"}));
  // One word, s1, stands before the "--" in this call.
  EXPECT_EQ(fs.terminator(), 1);
  EXPECT_EQ(fs.parseInterspersed({"s1", "--tail"}, diag), util::FlagSet::Outcome::Error);  // a value is missing
  EXPECT_NE(diag.find("flag needs an argument: -tail"), std::string::npos) << diag;
  // A value that is present but is not a number fails just as a missing one does.
  EXPECT_EQ(fs.parseInterspersed({"s1", "--tail", "x"}, diag), util::FlagSet::Outcome::Error);
  // -h was never defined in this set, yet it gives Help and not the error for an unknown flag.
  EXPECT_EQ(fs.parseInterspersed({"s1", "-h"}, diag), util::FlagSet::Outcome::Help);
}

// parse() differs from parseInterspersed() in that flags must come before the words. One dash and
// two dashes mean the same, and a value may follow after "=" or as the next word.
TEST(FlagSet, GoStyleParsing) {
  util::FlagSet fs("t");
  bool* enter = fs.boolFlag("enter", false, "");
  auto* timeout = fs.durationFlag("timeout", std::chrono::seconds(30), "");
  int64_t* tail = fs.intFlag("tail", 0, "");
  std::string diag;
  // The --enter after s1 is not read as a flag and ends up in rest(); the first --enter is what
  // sets the value.
  ASSERT_EQ(fs.parse({"--enter", "-timeout=1.5s", "--tail", "3", "s1", "--enter"}, diag), util::FlagSet::Outcome::Ok);
  EXPECT_TRUE(*enter);
  EXPECT_EQ(*timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(*tail, 3);
  EXPECT_EQ(fs.rest(), (Words{"s1", "--enter"}));  // parsing stops at the first word that is not a flag

  util::FlagSet bad("t");
  bad.boolFlag("enter", false, "");
  EXPECT_EQ(bad.parse({"--nope"}, diag), util::FlagSet::Outcome::Error);
  EXPECT_NE(diag.find("flag provided but not defined: -nope"), std::string::npos);
  EXPECT_EQ(bad.parse({"-h"}, diag), util::FlagSet::Outcome::Help);
  // A string flag as the last word has nothing to take as its value, which is an error and not an
  // empty string.
  util::FlagSet needs("t");
  needs.stringFlag("expect", "", "");
  EXPECT_EQ(needs.parse({"--expect"}, diag), util::FlagSet::Outcome::Error);
}

TEST(DriveTail, KeepsLastNonBlankLines) {
  // The empty line and the line of blanks do not use up the count: of a, b and c the last two are
  // kept, joined without a newline at the end.
  EXPECT_EQ(ops::driveTail("a\n\n  \nb\nc\n", 2), "b\nc");
  // Kept lines are not trimmed, and asking for more lines than there are gives what there is.
  EXPECT_EQ(ops::driveTail("  x \n", 5), "  x ");
  EXPECT_EQ(ops::escapeQueryValue("s1&x=y"), "s1%26x%3Dy");
}

TEST(DriveBase, HookURLWithoutTrailingSlashes) {
  // The blanks around the address and both slashes at its end must go, because paths are appended
  // to this base.
  env::ScopedOverride hook("QUORVEL_BETA_HOOK_URL", " http://127.0.0.1:1234// ");
  EXPECT_EQ(ops::driveBase(), "http://127.0.0.1:1234");
  // This second override sits on top of the first one, which is still in scope. With the variable
  // unset the local default address is used.
  env::ScopedOverride none("QUORVEL_BETA_HOOK_URL", std::nullopt);
  EXPECT_EQ(ops::driveBase(), "http://127.0.0.1:8099");
}

// The table holds the bytes a terminal sends for a key. Left is the escape sequence ESC [ D, and
// ctrl-u is the letter's code with the upper bits cleared: 0x55 & 0x1f = 0x15.
TEST(DriveKeys, TenNamedKeys) {
  const auto& keys = ops::driveKeyBytes();
  EXPECT_EQ(keys.size(), 10u);
  EXPECT_EQ(keys.at("esc"), "\x1b");
  EXPECT_EQ(keys.at("left"), "\x1b[D");
  EXPECT_EQ(keys.at("ctrl-u"), "\x15");
}

// The verdict depends on what stands between the two probes. Nothing but blanks between A and a
// later B means that the first message is still in the input box; other text between them, or B
// above A, means that it was sent. Without B no verdict on sending is possible, which is a result
// of its own.
TEST(SmokeVerdict, WhereTheProbesStand) {
  // Probe A is a whole sentence while B is a bare marker, so the rest of A's own text must not be
  // taken for an answer standing between them.
  const std::string a = "tarvik_probe_a bu bir gonderim dogrulama mesajidir, yanit verme";
  const std::string b = "tarvik_probe_b";
  using V = ops::SmokeVerdict;
  EXPECT_EQ(ops::judgeSmokeScreen("> " + a + "\n> " + b + "\n"), V::Stuck);       // directly under
  EXPECT_EQ(ops::judgeSmokeScreen("> " + a + " " + b + "\n"), V::Stuck);          // same line
  EXPECT_EQ(ops::judgeSmokeScreen("> " + a + "\n   \n> " + b + "\n"), V::Stuck);  // only blanks between
  EXPECT_EQ(ops::judgeSmokeScreen("> " + a + "\nanswer\n> " + b + "\n"), V::Submitted);
  EXPECT_EQ(ops::judgeSmokeScreen("> " + b + "\n" + a + "\n"), V::Submitted);  // B above A
  EXPECT_EQ(ops::judgeSmokeScreen("> " + a + "\n"), V::NoSecondProbe);
  // Codex, matched here with a capital C, gets the text between the bracketed paste markers
  // ESC[200~ and ESC[201~; for claude it passes unchanged.
  EXPECT_EQ(ops::smokeWrapFor("Codex", "x"), "\x1b[200~x\x1b[201~");
  EXPECT_EQ(ops::smokeWrapFor("claude", "x"), "x");
}

// Builds a diagnostics document with one fixed session, s1 at 120x30, and one client report from
// "web". The tests vary just the time of the report and the grid the client claims, so a
// difference in the rendered text comes from those two.
json diagDoc(const std::string& at, json clientData) {
  return json{{"now", "2026-01-01T00:00:00Z"},
              {"sessions", json::array({json{{"id", "s1"},
                                             {"title", "a very long session title"},
                                             {"cols", 120},
                                             {"rows", 30},
                                             {"ptyEpoch", 2},
                                             {"ringBytes", 10},
                                             {"ringSeq", 99},
                                             {"reprintSuppress", false}}})},
              {"clients", json{{"web", json{{"at", at}, {"source", "web"}, {"data", clientData}}}}}};
}

TEST(DiagRender, MismatchAgreementAndStaleNote) {
  // The clock is passed in, three minutes after the first report below, so the printed age is
  // exactly 3m0s.
  util::WallTime now = *util::parseRFC3339("2026-01-01T00:03:00Z");
  std::string text =
      ops::renderDiag(diagDoc("2026-01-01T00:00:00Z", json{{"sid", "s1"}, {"cols", 100}, {"rows", 30}}), now);
  // The title is cut to its first 16 characters, "a very long sess", to keep the columns aligned.
  EXPECT_NE(
      text.find(
          "=== AGENT (PTY truth) ===\n  s1    a very long sess grid=120x30 epoch=2 ring=10B seq=99 suppress=false\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("  [web] 3m0s ago\n    NOTE: stale"), std::string::npos) << text;
  // The client's sid picks the session to compare with. One differing dimension, 100 against 120
  // columns, is enough for the warning.
  EXPECT_NE(text.find("** GRID MISMATCH: agent 120x30 vs client 100x30"), std::string::npos) << text;

  // This report is ten seconds old (00:02:50 against 00:03:00), so the note about a stale report
  // must be absent, and its grid equals the session's.
  text = ops::renderDiag(diagDoc("2026-01-01T00:02:50Z", json{{"sid", "s1"}, {"cols", 120}, {"rows", 30}}), now);
  EXPECT_NE(text.find("grid agrees with the agent (120x30)"), std::string::npos) << text;
  EXPECT_EQ(text.find("NOTE: stale"), std::string::npos);

  // "now" is not a time here and both lists are empty; rendering must still give both headings,
  // each with its placeholder line.
  text = ops::renderDiag(json{{"now", "x"}, {"clients", json::object()}, {"sessions", json::array()}}, now);
  EXPECT_NE(text.find("  (no live sessions)\n=== CLIENT (what the app believes) ===\n  (nothing reported yet"),
            std::string::npos)
      << text;
}

TEST(ClientDiagTable, DefaultSourceReplaceAndBound) {
  // The table is shared by the whole process, so the test empties it on entry and again on exit.
  ops::resetClientDiag();
  ops::recordClientDiag("", json{{"sid", "s1"}});
  // A second report without a source name lands under "web" again and replaces the first, so the
  // snapshot has one entry and not two.
  ops::recordClientDiag("", json{{"sid", "s2"}});
  json snap = ops::snapshotClientDiag();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap["web"]["data"]["sid"], "s2");
  // With "web" this makes 71 different sources, more than the table holds, so entries must be
  // pushed out.
  for (int i = 0; i < 70; ++i) ops::recordClientDiag("src" + std::to_string(i), json::object());
  snap = ops::snapshotClientDiag();
  EXPECT_EQ(snap.size(), ops::kMaxDiagSources);
  EXPECT_TRUE(snap.contains("src69"));
  EXPECT_FALSE(snap.contains("web"));  // the least recent went first
  ops::resetClientDiag();
}

}  // namespace
