// Console exit, archive and revival against real consoles.
#include <csignal>

#include "input_pty_fixture.hpp"
#include "platform/process_tree.hpp"
#include "session/persist.hpp"
#include "session/session_start.hpp"
#include "term/carry_text.hpp"
#include "term/repaint_snapshot.hpp"

using namespace inputtest;

namespace {
std::string ringOf(session::Session& s) { return s.ringText(); }
int64_t epochOf(session::Session& s) { return s.consoleEpoch(); }
}  // namespace

TEST(ExitArchive, ExitCodeArchivesAndNextInputRevives) {
  auto m = session::NewManager();
  auto s = *m->Create("bash", "t", "", "", 80, 24);
  auto att = s->AttachWithMeta(0, 0, false);
  auto ctrl = s->AttachCtrl();
  ASSERT_TRUE(waitFor([&] { return !ringOf(*s).empty(); }));  // the prompt

  auto revBefore = s->turnStateSnapshot().second;
  EXPECT_TRUE(s->Write("exit 3\r"));
  ASSERT_TRUE(waitFor([&] { return s->Archived(); }));
  EXPECT_TRUE(s->Closed());
  EXPECT_FALSE(s->hasLivePTY());
  auto [reason, detail, code] = s->record().exitInfo();
  EXPECT_EQ(reason, "crash");
  EXPECT_EQ(detail, "exited with code 3");
  EXPECT_EQ(code, 3);
  EXPECT_EQ(s->turnStateSnapshot().first, "error");
  EXPECT_GT(s->turnStateSnapshot().second, revBefore);
  // Every attached client's streams ended.
  EXPECT_TRUE(waitFor([&] { return att.queue->closed() && ctrl->closed(); }));
  EXPECT_EQ(epochOf(*s), 1);

  // The next input starts a new console generation and is typed into it.
  auto watch = s->AttachWithMeta(0, 0, false);
  EXPECT_TRUE(s->Write("echo revived-$((40+2))\r"));
  EXPECT_TRUE(s->hasLivePTY());
  EXPECT_FALSE(s->Archived());
  EXPECT_EQ(epochOf(*s), 2);
  std::string out = watch.replay;
  EXPECT_TRUE(
      readUntil(*watch.queue, out, [](const std::string& o) { return o.find("revived-42") != std::string::npos; }));
  EXPECT_NE(ringOf(*s).find("[tarvik] restored session is live again"), std::string::npos);
  // The exit information stays until the next recorded exit.
  EXPECT_EQ(std::get<1>(s->record().exitInfo()), "exited with code 3");
  EXPECT_TRUE(s->consoleBornAt() != util::WallTime{});

  // A clean exit: "clean", and the turn state is left alone.
  s->setTurnState("done");
  auto rev = s->turnStateSnapshot().second;
  EXPECT_TRUE(s->Write("exit\r"));
  ASSERT_TRUE(waitFor([&] { return s->Archived(); }));
  auto [r2, d2, c2] = s->record().exitInfo();
  EXPECT_EQ(r2, "clean");
  EXPECT_EQ(d2, "exited");
  EXPECT_EQ(c2, 0);
  auto [state, rev2] = s->turnStateSnapshot();
  EXPECT_EQ(state, "running");  // the typed "exit" line committed a turn
  EXPECT_GE(rev2, rev);
  m->Remove(s->ID);
}

// A keystroke written from a loop goes to the session's console of the
// moment: the first one, none while the session is archived (the write that
// revives it takes the keystroke then), and the revived one after.
TEST(ExitArchive, KeystrokesFromALoopFollowTheConsoleAcrossArchiveAndRevival) {
  auto m = session::NewManager();
  auto s = *m->Create("bash", "t", "", "", 80, 24);
  auto watch = s->AttachWithMeta(0, 0, false);
  ASSERT_TRUE(waitFor([&] { return !ringOf(*s).empty(); }));
  auto echoed = [](const session::AttachResult& a, const std::string& what) {
    std::string out = a.replay;
    return readUntil(*a.queue, out, [&](const std::string& o) { return o.find(what) != std::string::npos; });
  };
  // A line end is not written while the session's lock is held (a parse
  // of the console's output): the loop's caller sends it through the input
  // lane then. Here it is tried again until the lock was free.
  auto writeNow = [&](const std::string& bytes) {
    std::optional<size_t> n;
    waitFor([&] { return (n = s->writeInputNow(bytes)).has_value(); });
    return n;
  };
  const std::string first = "echo first-$((1+1))\r";
  EXPECT_EQ(writeNow(first), first.size());
  EXPECT_TRUE(echoed(watch, "first-2"));

  EXPECT_TRUE(s->Write("exit\r"));
  ASSERT_TRUE(waitFor([&] { return s->Archived(); }));
  EXPECT_EQ(s->writeInputNow("x"), 0u);

  ASSERT_TRUE(s->reviveArchived());
  auto again = s->AttachWithMeta(0, 0, false);
  const std::string second = "echo second-$((2+2))\r";
  EXPECT_EQ(writeNow(second), second.size());
  EXPECT_TRUE(echoed(again, "second-4"));
  m->Remove(s->ID);
}

TEST(ExitArchive, ResumeLineCutsOverTheScreen) {
  TempFile log;
  std::atomic<int> starts{0};
  auto m = session::NewManager();
  useFakeHarness(*m, "quiet", log.path, &starts);
  const std::string line = "claude --resume 0f8fad5b-d9cb-469f-a165-70867728950e";
  auto s = *m->Create("cmd", "t", "", line, 80, 24);
  ASSERT_TRUE(waitFor([&] { return ringOf(*s).find("fake harness ready") != std::string::npos; }));
  s->Close();
  ASSERT_TRUE(waitFor([&] { return s->Archived(); }));
  EXPECT_EQ(std::get<0>(s->record().exitInfo()), "");  // closed by the agent: no exit recorded
  // The old console's last words, forwarded at its end but not yet parsed.
  s->forwardChunk(std::make_shared<const std::string>("\r\nlast words of the old console"));
  auto beforeSeq = s->ringSeq();

  EXPECT_TRUE(s->Write(""));  // an empty write only revives
  EXPECT_TRUE(s->hasLivePTY());
  EXPECT_EQ(starts.load(), 2);
  ASSERT_TRUE(waitFor([&] { return !loggedLines(log.read()).empty(); }));
  EXPECT_EQ(loggedLines(log.read())[0].text, line);

  std::string ring = ringOf(*s);
  EXPECT_TRUE(ring.starts_with(term::kRepaintPrefix)) << util::goQuote(ring.substr(0, 40));
  EXPECT_EQ(ring.find("live again"), std::string::npos);
  EXPECT_EQ(s->attention().turnState, "idle");
  EXPECT_TRUE(s->attention().restoreNeedsInput);
  EXPECT_EQ(s->consoleEpoch(), 2);
  // The screen before the revival is carried above the new console's.
  const std::string snap = s->inspectSnapshot();
  const size_t divider = snap.find(term::kCarryDivider);
  ASSERT_NE(divider, std::string::npos);
  EXPECT_LT(snap.find("fake harness ready"), divider);
  const size_t lastWords = snap.find("last words of the old console");
  ASSERT_NE(lastWords, std::string::npos);
  EXPECT_LT(lastWords, divider);
  EXPECT_GT(s->ringSeq(), beforeSeq);  // sequence numbers go on
  EXPECT_GE(s->lastReprintSeq(), beforeSeq);
}

TEST(ExitArchive, ProviderLaunchLineIsTypedOnRevival) {
  TempFile log;
  auto m = session::NewManager();
  useFakeHarness(*m, "quiet", log.path);
  auto s = createReady(*m);
  s->record().update([&](session::RunInfo& rec) { rec.provider = "grok"; });
  s->Close();
  ASSERT_TRUE(waitFor([&] { return s->Archived(); }));
  EXPECT_TRUE(s->Write(""));
  ASSERT_TRUE(waitFor([&] { return !loggedLines(log.read()).empty(); }));
  EXPECT_EQ(loggedLines(log.read())[0].text, "grok --no-alt-screen");
  EXPECT_NE(ringOf(*s).find("\r\n[tarvik] restored session is live again\r\n"), std::string::npos);
  m->Remove(s->ID);
}

TEST(ExitArchive, RemovedSessionIsNeverRevived) {
  TempFile log;
  std::atomic<int> starts{0};
  auto m = session::NewManager();
  useFakeHarness(*m, "quiet", log.path, &starts);
  auto s = createReady(*m);
  m->Remove(s->ID);
  ASSERT_TRUE(waitFor([&] { return !s->hasLivePTY(); }));
  // A client still holding the session types into it.
  EXPECT_FALSE(s->Write("hello\r"));
  EXPECT_FALSE(s->hasLivePTY());
  EXPECT_EQ(starts.load(), 1);
}

TEST(ExitArchive, RevivalRacingRemovalClosesTheNewConsole) {
  std::atomic<int> starts{0};
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  session::PtyPtr second;
  auto m = session::NewManager();
  m->startConsole = [&](const std::vector<std::string>&, const std::string& dir, int c, int r,
                        const std::vector<std::string>& env) -> util::Result<session::PtyPtr> {
    int n = ++starts;
    auto p = platform::Pty::start({"bash", fakeHarnessPath(), "quiet"}, dir, c, r, env);
    if (n == 2) {
      second = p ? *p : nullptr;
      std::unique_lock lk(gateMu);
      gateCv.wait(lk, [&] { return open; });  // the revival's console is starting
    }
    return p;
  };
  auto s = createReady(*m);
  s->Close();
  ASSERT_TRUE(waitFor([&] { return s->Archived(); }));

  std::atomic<bool> wrote{true};
  std::thread typer([&] { wrote = s->Write("hello\r"); });
  ASSERT_TRUE(waitFor([&] { return starts.load() == 2; }));
  m->Remove(s->ID);
  {
    std::lock_guard lk(gateMu);
    open = true;
  }
  gateCv.notify_all();
  typer.join();

  EXPECT_FALSE(wrote.load());
  EXPECT_FALSE(s->hasLivePTY());
  EXPECT_TRUE(s->Archived());
  ASSERT_TRUE(second);
  EXPECT_TRUE(waitFor([&] { return second->isClosed(); }));
}

TEST(ExitArchive, RestoredSessionRebuildsItsScreenFromTheRing) {
  TempFile log;
  auto m = session::NewManager();
  useFakeHarness(*m, "quiet", log.path);
  // As restore builds it: archived, no emulator, the stored ring.
  session::SessionOptions restored = sesstest::archivedStart();
  restored.console.cols = 80;
  restored.console.rows = 24;
  restored.console.epoch = 1;
  restored.manager = m;
  auto s = std::make_shared<session::Session>(restored);
  s->ID = "s41";
  s->Shell = "cmd";
  const std::string stored = "\x1b[1mrestored screen\x1b[0m\r\nsecond line\r\n";
  s->restoreOutput(stored);
  ASSERT_TRUE(m->adopt(s));
  auto old = s->AttachWithMeta(0, 0, false);
  EXPECT_EQ(old.replay, stored);  // without an emulator the snapshot is the ring

  EXPECT_TRUE(s->Write(""));
  EXPECT_TRUE(s->hasLivePTY());
  std::string preview = s->previewText(5);
  EXPECT_NE(preview.find("restored screen"), std::string::npos) << preview;
  EXPECT_NE(preview.find("second line"), std::string::npos);
  EXPECT_NE(preview.find("[tarvik] restored session is live again"), std::string::npos);

  // Each revival is a new epoch; a client resuming with an old epoch gets a
  // snapshot.
  for (int64_t want : {3, 4}) {
    s->Close();
    ASSERT_TRUE(waitFor([&] { return s->Archived(); }));
    EXPECT_TRUE(s->Write(""));
    EXPECT_EQ(s->consoleEpoch(), want);
  }
  auto stale = s->AttachWithMeta(s->ringSeq(), 2, true);
  EXPECT_FALSE(stale.meta.resumed);
  auto current = s->AttachWithMeta(s->ringSeq(), 4, true);
  EXPECT_TRUE(current.meta.resumed);
  m->Remove(s->ID);
}

// What a revival types: the session's run line, or its provider's default,
// but never a sign-in again (one marked so, or a record from before sign-in
// sessions were marked that still names the sign-in command), and nothing
// for a session whose harness the user ended while keeping the shell. The
// shell alone comes back with the notice.
TEST(ExitArchive, SignInsAndEndedHarnessesReviveAsTheirShell) {
  struct Case {
    const char* name;
    std::string run;
    bool signIn, harnessEnded;
    std::string typed;  // "" = nothing
  } cases[] = {
      {"sign-in", "codex login --device-auth", true, false, ""},
      {"unmarked sign-in", "  codex   login --device-auth ", false, false, ""},
      {"other sign-in", "cursor-agent login", false, false, ""},
      {"ended harness", "claude --model opus", false, true, ""},
      {"live harness", "codex --no-alt-screen", false, false, "codex --no-alt-screen"},
  };
  for (const auto& c : cases) {
    TempFile log;
    auto m = session::NewManager();
    useFakeHarness(*m, "quiet", log.path);
    auto s = createReady(*m);
    s->record().update([&](session::RunInfo& rec) {
      rec.run = c.run;
      rec.provider = "codex";
      rec.signIn = c.signIn;
      rec.harnessEnded = c.harnessEnded;
    });
    s->Close();
    ASSERT_TRUE(waitFor([&] { return s->Archived(); }));
    // The marker shows where the revival's own typing ends.
    EXPECT_TRUE(s->Write("marker\r"));
    ASSERT_TRUE(waitFor([&] {
      auto lines = loggedLines(log.read());
      return !lines.empty() && lines.back().text == "marker";
    })) << c.name;
    auto lines = loggedLines(log.read());
    if (c.typed.empty()) {
      EXPECT_EQ(lines.size(), 1u) << c.name << ": " << lines[0].text;
      EXPECT_NE(ringOf(*s).find("[tarvik] restored session is live again"), std::string::npos) << c.name;
    } else {
      ASSERT_EQ(lines.size(), 2u) << c.name;
      EXPECT_EQ(lines[0].text, c.typed) << c.name;
    }
    m->Remove(s->ID);
  }
}

// The user ends the harness and keeps the shell: a look at the console finds
// the shell alone where the harness ran, and the session's snapshot says so,
// so a restart brings the shell back, not the harness (which would ask its
// start-up questions again).
TEST(ExitArchive, AHarnessTheUserEndedIsSeenAndKeptInTheSnapshot) {
  auto m = session::NewManager();
  auto s = *m->Create("bash", "t", "", "", 80, 24);
  s->record().update([](session::RunInfo& rec) { rec.run = "sleep 600"; });
  ASSERT_TRUE(waitFor([&] { return !ringOf(*s).empty(); }));
  EXPECT_TRUE(s->Write("sleep 600\r"));
  ASSERT_TRUE(waitFor([&] { return !platform::descendantsOf(s->consoleChildPid()).empty(); }));
  EXPECT_FALSE(s->noteHarnessPresence());
  EXPECT_FALSE(session::snapshot(*s).harnessEnded);
  // The user ends it (the harness exits; the shell stays).
  for (pid_t p : platform::descendantsOf(s->consoleChildPid())) ::kill(p, SIGTERM);
  ASSERT_TRUE(waitFor([&] { return s->noteHarnessPresence(); }));
  session::PersistedSession p = session::snapshot(*s);
  EXPECT_TRUE(p.harnessEnded);
  EXPECT_TRUE(p.live);
  auto back = session::decodePersistedSession(session::persistedSessionJSON(p));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->harnessEnded);
  // Started again by hand: it runs, and a restart would bring it back.
  EXPECT_TRUE(s->Write("sleep 600\r"));
  ASSERT_TRUE(waitFor([&] { return !s->noteHarnessPresence(); }));
  EXPECT_FALSE(session::snapshot(*s).harnessEnded);
  m->Remove(s->ID);
}
