// Snapshots of real sessions, restore into a manager, and start-up revival.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <thread>

#include "harness/resume.hpp"
#include "session/manager.hpp"
#include "session/persist.hpp"
#include "session/session_home.hpp"
#include "session/session_start.hpp"
#include "session/session_test_support.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace session {
namespace {

// Polls cond on the calling thread every 25 ms. The extra call after the deadline catches a change
// that came during the last sleep. A timeout returns false instead of failing, so the caller has
// to assert on the result.
bool waitForState(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(15)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return cond();
}

// Gives every test a fresh folder that serves as both state folder and HOME, so tests neither see
// each other's records nor the user's. The overrides are optionals because their values need dir_,
// which exists only once SetUp() has made it.
class PersistManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/persist-mgr-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    state_.emplace("QUORVEL_BETA_STATE", dir_);
    xdg_.emplace("XDG_STATE_HOME", dir_ + "/xdg");
    revive_.emplace("QZ_AUTO_REVIVE", std::nullopt);
    // The shells read no start-up files of the real user.
    home_.emplace("HOME", dir_);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  // Writes the file directly instead of through persistOne(), so the record lands with exactly the
  // id, time and live flag the test chose. The assertion leaves only this helper; the calling test
  // runs on.
  void store(PersistedSession p) {
    ASSERT_TRUE(util::writeFileAtomic(dir_ + "/" + p.id + ".json", persistedSessionJSON(p)));
  }
  // A record as an earlier run would have left it. The epoch of 2 is the base for the revival
  // test, which expects 3 after one new console.
  static PersistedSession rec(std::string id, int64_t savedAt, bool live, std::string screen) {
    PersistedSession p;
    p.id = std::move(id);
    p.shell = "bash";
    p.title = "restored " + p.id;
    p.cols = 90;
    p.rows = 20;
    p.ptyEpoch = 2;
    p.savedAt = savedAt;
    p.live = live;
    p.snapB64 = util::base64Encode(screen);
    return p;
  }
  std::string dir_;
  std::optional<env::ScopedOverride> state_, xdg_, revive_, home_;
};

TEST_F(PersistManagerTest, RestoresArchivedSessionsAndRaisesTheIdCounter) {
  // Saved times are taken from the real clock, a few seconds back, so no archived record is old
  // enough to be aged out by the restore.
  int64_t now = ::time(nullptr);
  store(rec("s3", now - 10, true, "old screen of s3"));
  PersistedSession s12 = rec("s12", now - 20, false, "");
  // s12 carries its text in the ring field instead of the screen field, so both sources of
  // restored text are covered. The padded, capitalised home checks that HomeValue() normalises
  // what the file holds.
  s12.snapB64.clear();
  s12.ringB64 = util::base64Encode("ring of s12");
  s12.home = " Chat ";
  s12.harnessId = "codex";
  store(s12);
  auto m = NewManager();
  auto revive = loadPersisted(*m);
  // Both records are restored, but only the one stored as live is handed back for revival.
  ASSERT_EQ(revive.size(), 1u);
  EXPECT_EQ(revive[0]->ID, "s3");
  // The counter follows the highest number, 12, and not the count of two sessions; otherwise a new
  // session could take an id whose file already exists.
  EXPECT_EQ(m->seq, 12u) << "the next session is s13";
  auto s3 = m->Get("s3");
  ASSERT_TRUE(s3);
  const session::SessionStatus st3 = s3->status();
  EXPECT_TRUE(st3.closed);
  EXPECT_TRUE(st3.archived);
  EXPECT_FALSE(s3->hasLivePTY());
  EXPECT_EQ(st3.ptyEpoch, 2);
  EXPECT_EQ(st3.savedAt, now - 10);
  // An archived session gets no emulator; its screen is served as plain ring text. The sequence
  // starts at the length of that text: "old screen of s3" is 16 bytes.
  EXPECT_FALSE(s3->emulator());
  EXPECT_EQ(s3->ringText(), "old screen of s3");
  EXPECT_EQ(s3->ringSeq(), 16u);
  EXPECT_EQ(s3->record().get().title, "restored s3");
  EXPECT_EQ(s3->record().get().home, "both");
  EXPECT_TRUE(s3->record().get().homeManual);
  EXPECT_EQ(s3->Grid(), std::make_pair(int16_t(90), int16_t(20)));
  // A stored grid of any 16-bit size comes back inside the bounds a resize
  // accepts: each side at most 4096 and at most 1,048,576 cells.
  struct G {
    // Input columns and rows, then the wanted ones. For 32767x32767 the columns are cut to 4096,
    // which leaves 1,048,576 / 4096 = 256 rows. The negative width becomes 120 and the single row
    // 2. 100x4096 is only 409,600 cells and stays, while 4096x300 is 1,228,800 and loses rows, not
    // columns.
    int16_t c, r, wc, wr;
  } grids[] = {{32767, 32767, 4096, 256}, {-5, 1, 120, 2}, {100, 32767, 100, 4096}, {4096, 300, 4096, 256}};
  int n = 0;
  for (auto g : grids) {
    PersistedSession p = rec("s" + std::to_string(40 + n++), now - 5, false, "x");
    p.cols = g.c;
    p.rows = g.r;
    store(p);
  }
  auto m2 = NewManager();
  loadPersisted(*m2);
  // Restarting the count makes the ids run s40 to s43 again in the order they were stored, so each
  // session meets its own row of the table.
  n = 0;
  for (auto g : grids) {
    auto s = m2->Get("s" + std::to_string(40 + n++));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Grid(), std::make_pair(g.wc, g.wr)) << g.c << "x" << g.r;
  }
  auto s = m->Get("s12");
  ASSERT_TRUE(s);
  EXPECT_EQ(HomeValue(*s), "chat");
  EXPECT_EQ(s->ringText(), "ring of s12");
}

TEST_F(PersistManagerTest, WritesChangedSessionsOnlyAndRemovalDeletesTheFile) {
  auto m = NewManager();
  // The session's clock stands still: a late prompt redraw after the first
  // pass is no output after that pass's snapshot.
  m->newSessions.clock = std::make_shared<util::FakeClock>();
  auto created = m->Create("bash", "live one", dir_, "", 80, 24);
  ASSERT_TRUE(created) << created.error();
  SessionPtr s = *created;
  // Type once the shell has drawn its prompt.
  ASSERT_TRUE(waitForState([&] { return s->status().ringBytes != 0; }));
  // The shell works out the sum, so the echo of the typed line does not contain "snap-marker-42".
  // Finding that text proves the command ran and its output was read.
  s->Write("echo snap-marker-$((6*7))\r");
  ASSERT_TRUE(waitForState([&] { return s->ringText().find("snap-marker-42") != std::string::npos; })) << s->ringText();
  std::string file = dir_ + "/" + s->ID + ".json";
  snapshotChanged(*m);
  ASSERT_TRUE(util::fileExists(file));
  auto rec = decodePersistedSession(*util::readFile(file));
  ASSERT_TRUE(rec) << util::readFile(file)->substr(0, 400);
  EXPECT_TRUE(rec->live);
  EXPECT_EQ(rec->title, "live one");
  EXPECT_EQ(rec->cols, 80);
  EXPECT_NE(decodeBase64Lenient(rec->snapB64).find("snap-marker-42"), std::string::npos);
  // Nothing new: the next pass leaves the file alone.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  // The file was deleted just before, so its absence after this pass shows that nothing was
  // written, without comparing times or contents.
  snapshotChanged(*m);
  EXPECT_FALSE(util::fileExists(file));
  snapshotChanged(*m);
  m->Remove(s->ID);
  EXPECT_FALSE(util::fileExists(file));
}

// A session whose output the test makes up, on a console that prints
// nothing (or none).
SessionPtr fakeLive(Manager& m, const std::string& id, PtyPtr console = nullptr) {
  SessionOptions start = sesstest::grid(80, 24, 0);
  start.console.live = std::move(console);
  auto s = std::make_shared<Session>(start);
  // The id is set before adopt(), since the manager and the snapshot file both know the session by
  // it.
  s->ID = id;
  s->Shell = "bash";
  s->startOutput(term::kRingDefaultBytes, 80, 24);
  EXPECT_TRUE(m.adopt(s));
  return s;
}

TEST_F(PersistManagerTest, UnchangedScrollbackIsRewrittenAtMostOnceAMinute) {
  // Both the one-minute rule and the saved time read this clock, so the test steps through minutes
  // without sleeping and can compare savedAt exactly.
  util::FakeClock clock(util::WallTime(std::chrono::seconds(1'900'000'000)));
  util::ScopedClock use(clock);
  auto m = NewManager();
  sesstest::IdleConsole console;
  auto s = fakeLive(*m, "s7", console.pty);
  std::string file = dir_ + "/s7.json";
  auto output = [&](std::string_view bytes) { sesstest::feed(*s, bytes); };
  // Deletes the file first, so that finding it afterwards means this very pass wrote it.
  auto passWrites = [&] {
    ::unlink(file.c_str());
    snapshotChanged(*m);
    return util::fileExists(file);
  };
  EXPECT_FALSE(passWrites()) << "no output yet";
  output("spinner |");
  EXPECT_TRUE(passWrites());
  EXPECT_EQ(decodePersistedSession(*util::readFile(file))->savedAt, 1'900'000'000);
  clock.advance(std::chrono::seconds(10));
  output("\rspinner /");
  EXPECT_FALSE(passWrites()) << "a redraw with the same scrollback waits";
  // 10 + 51 = 61 s since the last write. The redraw held back earlier is still pending and goes
  // out now, although no further output came.
  clock.advance(std::chrono::seconds(51));
  EXPECT_TRUE(passWrites()) << "60 s after the previous write";
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(passWrites()) << "no output since";
  clock.advance(std::chrono::seconds(1));
  std::string lines;
  // Thirty line ends need 31 rows; on a 24-row screen 7 rows move into the scrollback. That growth
  // is written just 2 s after the last write, without waiting out the minute.
  for (int i = 0; i < 30; ++i) lines += "line " + std::to_string(i) + "\r\n";
  output(lines);
  EXPECT_TRUE(passWrites()) << "the scrollback grew";
  clock.advance(std::chrono::seconds(5));
  output("\rspinner -");
  EXPECT_FALSE(passWrites()) << "a redraw with the same scrollback waits";
  ::unlink(file.c_str());
  snapshotChanged(*m, /*final=*/true);
  EXPECT_TRUE(util::fileExists(file)) << "the shutdown flush writes it at once";
  // Archived sessions are never rewritten by the loop; their record says
  // they were not live (a renamed archived session is not revived).
  ASSERT_TRUE(s->markPTYExited(console.pty));
  // 100 s is well past the minute, so only the exited console can explain why the pass writes
  // nothing.
  clock.advance(std::chrono::seconds(100));
  output("more");
  EXPECT_FALSE(passWrites());
  PersistedSession rec = snapshot(*s);
  EXPECT_FALSE(rec.live);
  persistOne(rec);
  // The raw text is searched because a false flag is left out of the JSON altogether.
  EXPECT_EQ(util::readFile(file)->find("\"live\""), std::string::npos);
}

TEST_F(PersistManagerTest, RevivesLiveSessionsNewestFirstUnlessDisabled) {
  int64_t now = ::time(nullptr);
  store(rec("s1", now - 50, true, "screen one\r\n"));
  store(rec("s2", now - 10, true, "screen two\r\n"));
  store(rec("s3", now - 5, false, "archived\r\n"));
  auto m = NewManager();
  EnablePersistence(*m,
                    {std::chrono::milliseconds(60000), std::chrono::milliseconds(50), std::chrono::milliseconds(400)});
  auto s1 = m->Get("s1"), s2 = m->Get("s2"), s3 = m->Get("s3");
  ASSERT_TRUE(s1 && s2 && s3);
  ASSERT_TRUE(waitForState([&] { return s2->hasLivePTY(); }));
  // The 25 ms poll notices s2 before the gap is over, so s1 must still be waiting here.
  EXPECT_FALSE(s1->hasLivePTY()) << "one every gap, newest first";
  ASSERT_TRUE(waitForState([&] { return s1->hasLivePTY(); }));
  // s3 has the latest saved time of the three, yet was not live. It is checked after s1, the last
  // in line, has come back.
  EXPECT_FALSE(s3->hasLivePTY());
  for (auto& s : {s1, s2}) EXPECT_EQ(s->consoleEpoch(), 3);
  m->Remove("s1");
  m->Remove("s2");
}

TEST_F(PersistManagerTest, AutoReviveZeroLeavesThemArchived) {
  store(rec("s4", ::time(nullptr), true, "x"));
  // Laid over the fixture's own override of the same variable, and gone again before the fixture's
  // is undone.
  env::ScopedOverride off("QZ_AUTO_REVIVE", "0");
  auto m = NewManager();
  EnablePersistence(*m,
                    {std::chrono::milliseconds(60000), std::chrono::milliseconds(10), std::chrono::milliseconds(10)});
  // That nothing happens can only be shown by waiting, here far longer than the two 10 ms delays.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(m->Get("s4"));
  EXPECT_TRUE(m->Get("s4")->Archived());
}

}  // namespace
}  // namespace session

namespace session {
namespace {

// Sessions of one folder with no conversation on record: the folder's one
// conversation goes to the session that alone started before it began;
// two that both did are a guess between two, and neither takes it; one
// whose own transcript names it holds it. A restart never has two sessions
// appending to one conversation, nor one in another's.
TEST_F(PersistManagerTest, AGuessedConversationGoesToOneSessionAtMost) {
  const std::string ws = dir_ + "/proj";
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string file = harness::claudeProjectDir(ws) + "/" + id + ".jsonl";
  ASSERT_TRUE(util::ensureDir(harness::claudeProjectDir(ws), 0700));
  ASSERT_TRUE(
      util::writeFileAtomic(file,
                            R"({"type":"user","timestamp":"2026-12-18T11:13:12.774Z","message":{"content":"hi"}})"
                            "\n",
                            0600));
  // The conversation's first entry is at 11:13:12, so these two birth times fall on either side of
  // it.
  const util::WallTime before = *util::parseRFC3339("2026-12-18T11:00:00Z");
  const util::WallTime after = *util::parseRFC3339("2026-12-18T11:30:00Z");
  auto m = NewManager();
  auto make = [&](const std::string& sid, util::WallTime born, const std::string& transcript) {
    auto s = std::make_shared<Session>(sesstest::bornAt(born));
    s->ID = sid;
    s->Shell = "bash";
    s->record().update([&](RunInfo& r) {
      r.workspace = ws;
      r.run = "claude";
      r.provider = "claude";
      r.transcriptPath = transcript;
    });
    EXPECT_TRUE(m->adopt(s));
    return s;
  };
  auto first = make("s1", before, "");
  auto late = make("s2", after, "");
  // The manager is passed along because the answer depends on the other sessions it holds at that
  // moment. The guess is made anew for each snapshot: first loses it below once s3 joins.
  EXPECT_EQ(snapshot(*first, m.get()).run, "claude --resume " + id);
  EXPECT_EQ(snapshot(*late, m.get()).run, "claude") << "it began before this session";
  EXPECT_EQ(snapshot(*first, m.get()).run, "claude --resume " + id) << "its own guess stays its own";
  auto second = make("s3", before, "");
  EXPECT_EQ(snapshot(*second, m.get()).run, "claude");
  EXPECT_EQ(snapshot(*first, m.get()).run, "claude") << "either could be its session";
  auto owner = make("s4", before, file);
  EXPECT_EQ(snapshot(*owner, m.get()).run, "claude --resume " + id);
  // With s3 gone, first is again the only session left to guess, as at the start. It still gets
  // nothing, because s4 names the file as its transcript.
  m->Remove("s3");
  EXPECT_EQ(snapshot(*first, m.get()).run, "claude") << "the conversation is another session's transcript";
}

}  // namespace
}  // namespace session
