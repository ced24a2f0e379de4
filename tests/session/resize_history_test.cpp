// Resizing a session moves rows between screen and scrollback while the
// console's repaint is held back; through any sequence of resizes every line
// printed stays in the history exactly once.
#include <cstdio>

#include "input_pty_fixture.hpp"
#include "term/emulator.hpp"
#include "term/repaint_snapshot.hpp"
#include "term/screen_capture.hpp"
#include "util/strings.hpp"

using namespace inputtest;

namespace {

// Scrollback and screen of an emulator as one list of rows, trailing blank
// rows of the screen dropped.
std::vector<std::string> historyRows(const term::Emulator& e) {
  std::vector<std::string> out;
  if (e.scrollbackLen() > 0) out = util::split(e.scrollbackText(), "\n");
  for (const auto& r : util::split(e.screenText(), "\n")) out.push_back(r);
  while (!out.empty() && util::trimSpace(out.back()).empty()) out.pop_back();
  return out;
}

// "drwxr-xr-x " and the like: the start of a row of a long listing.
bool isModeString(std::string_view r) {
  if (r.size() < 11 || std::string_view("-dlcbps").find(r[0]) == std::string_view::npos) return false;
  for (size_t i = 1; i < 10; i++)
    if (std::string_view("-rwxsStT").find(r[i]) == std::string_view::npos) return false;
  return r[10] == ' ' || r[10] == '.' || r[10] == '+';
}

std::vector<std::string> numbered(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back("line " + std::to_string(i));
  return out;
}

// A held-back repaint around a sequence of resizes, without a console: the
// rows a shrink pushed off and a growth pulled back are neither lost nor
// repeated when the saved scrollback comes back.
TEST(ResizeHistory, HeldScrollbackFollowsTheRowsResizesMove) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> grids;
  };
  for (const Case& c : std::vector<Case>{
           {"shrink", {{30, 4}}},
           {"grow", {{30, 20}}},
           {"shrink_then_grow", {{30, 4}, {30, 20}}},
           {"grow_then_shrink", {{30, 20}, {30, 3}}},
           {"zigzag", {{30, 6}, {40, 14}, {20, 2}, {30, 10}}},
       }) {
    term::Emulator e(30, 10);
    std::string text;
    for (const auto& l : numbered(25)) text += l + "\r\n";
    ASSERT_TRUE(e.write(text + "$ "));
    auto saved = term::saveScrollback(&e);
    for (auto [cols, rows] : c.grids) e.resize(cols, rows);
    term::restoreScrollback(&e, saved);
    auto want = numbered(25);
    want.push_back("$");
    EXPECT_EQ(historyRows(e), want) << c.name;
  }
}

TEST(ResizeHistory, OutputAddedWhileHeldLeavesNoTraceButResizedRowsStay) {
  term::Emulator e(20, 5);
  ASSERT_TRUE(e.write("a\r\nb\r\nc\r\nd\r\ne\r\nf\r\ng\r\n$ "));
  auto saved = term::saveScrollback(&e);
  // A console repaint scrolls two rows off, then a growth pulls rows back.
  ASSERT_TRUE(e.write("\r\nrepaint1\r\nrepaint2"));
  e.resize(20, 9);
  term::restoreScrollback(&e, saved);
  // Scrollback is back to what was saved less the rows the growth showed
  // again; the repaint's rows were taken back by the growth first.
  EXPECT_EQ(e.scrollbackText(), "a");
}

// The real thing: a shell lists a directory, the session shrinks and grows,
// and both the emulator and a fresh terminal fed with the client's snapshot
// hold every listed line once, in order.
TEST(ResizeHistory, RealShellListingSurvivesShrinkAndGrow) {
  auto m = session::NewManager();
  m->startConsole = [](const std::vector<std::string>&, const std::string& dir, int c, int r,
                       const std::vector<std::string>& env) {
    std::vector<std::string> e = env;
    e.push_back("PS1=$ ");
    e.push_back("LC_ALL=C");
    e.push_back("TERM=xterm-256color");
    return platform::Pty::start({"bash", "--norc", "--noprofile", "-i"}, dir, c, r, e);
  };
  auto created = m->Create("cmd", "t", "", "", 130, 40);
  ASSERT_TRUE(created) << created.error();
  auto s = *created;
  auto att = s->AttachWithMeta(0, 0, false);
  std::string out = att.replay;
  // The prompt comes as bytes, or, when the shell printed it before the
  // attach, inside a snapshot that trims the blank after "$": bash turns on
  // bracketed paste as its line editor starts, which shows in both.
  ASSERT_TRUE(readUntil(*att.queue, out, [](const std::string& o) {
    return o.find("$ ") != std::string::npos || o.find("\x1b[?2004h") != std::string::npos;
  }));
  ASSERT_TRUE(s->Write("LC_ALL=C ls --color=always -N -la /usr/bin; echo DONE-$((40+2))\r"));
  ASSERT_TRUE(readUntil(*att.queue, out, [](const std::string& o) { return o.find("DONE-42") != std::string::npos; }));

  // What the shell printed, read the same way without a terminal.
  FILE* p = popen("LC_ALL=C ls -N -la /usr/bin", "r");
  ASSERT_NE(p, nullptr);
  std::string listing;
  char buf[4096];
  for (size_t k; (k = fread(buf, 1, sizeof buf, p)) > 0;) listing.append(buf, k);
  pclose(p);
  std::vector<std::string> want = util::split(listing, "\n");
  while (!want.empty() && want.back().empty()) want.pop_back();
  ASSERT_GT(want.size(), 40u);  // more than one screen

  // Rows that come from the listing: a row belongs to it when it starts with
  // a mode string; a row stays at most the narrowest width it lived through.
  auto listingRows = [](const std::vector<std::string>& rows) {
    std::vector<std::string> got;
    for (const auto& r : rows)
      if (isModeString(r)) got.push_back(r);
      else if (r.starts_with("total ")) got.push_back(r);
    return got;
  };
  auto check = [&](const term::Emulator& e, const char* when) {
    auto got = listingRows(historyRows(e));
    ASSERT_EQ(got.size(), want.size()) << when;
    for (size_t i = 0; i < want.size(); i++) {
      // Long rows wrapped at the widest grid or were cut at the narrowest
      // (where a blank at the cut goes with the trailing blanks).
      const std::string& g = got[i];
      std::string w = want[i].substr(0, std::min<size_t>(want[i].size(), 130));
      EXPECT_TRUE(w.starts_with(g) && (g.size() >= 79 || g == w)) << when << " row " << i << ": " << g << " / " << w;
    }
  };

  auto settle = [&] { return waitFor([&] { return !s->reprint().active(); }, 10s); };
  for (auto [c, r] : std::vector<std::pair<int16_t, int16_t>>{{80, 24}, {130, 40}, {100, 30}, {80, 24}, {130, 40}}) {
    ASSERT_TRUE(s->Resize(c, r));
    ASSERT_TRUE(settle());
    auto emu = s->emulator();
    check(*emu, util::sprintf("after %dx%d", c, r).c_str());
    // A client attaching now gets the same history (rows wider than its
    // grid wrap there).
    std::string snap = s->inspectSnapshot();
    term::Emulator fresh(c, r);
    ASSERT_TRUE(fresh.write(snap));
    check(fresh, util::sprintf("snapshot at %dx%d", c, r).c_str());
  }
  s->Detach(att.queue);
  m->Remove(s->ID);
}

}  // namespace
