// The separated Enter against a real pty: the fake harness logs when a typed
// line's first byte and its Enter arrived.
#include "input_pty_fixture.hpp"

using namespace inputtest;

namespace {

struct EnterRun {
  LoggedLine line;
  double callSeconds = 0;  // how long WriteSubmit took
};

EnterRun submitOnce(const std::string& mode, const std::string& provider, const std::string& text) {
  TempFile log;
  auto m = session::NewManager();
  useFakeHarness(*m, mode, log.path);
  auto sess = createReady(*m);
  if (!sess) return {};
  sess->record().update([&](session::RunInfo& rec) { rec.provider = provider; });
  auto t0 = std::chrono::steady_clock::now();
  sess->WriteSubmit(text, true);
  EnterRun r;
  r.callSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(waitFor([&] { return !loggedLines(log.read()).empty(); }));
  auto lines = loggedLines(log.read());
  if (!lines.empty()) r.line = lines.front();
  m->Remove(sess->ID);
  return r;
}

}  // namespace

TEST(SubmitEnterPty, QuietHarnessGetsTheEnterAfter450ms) {
  auto r = submitOnce("quiet", "claude", "hello harness");
  EXPECT_EQ(r.line.text, "hello harness");
  double gap = r.line.enter - r.line.first;
  EXPECT_GE(gap, 0.40);
  EXPECT_LE(gap, 1.6);
  EXPECT_GE(r.callSeconds, 0.45);
}

TEST(SubmitEnterPty, PrintingHarnessGetsTheEnterAtTheHardLimit) {
  auto r = submitOnce("busy", "claude", "keep going");
  double gap = r.line.enter - r.line.first;
  // Held back well past the quiet case (about 0.5 s); the margin below 2.5 s
  // allows for a read thread that a loaded machine stalls for a moment.
  EXPECT_GE(gap, 2.0);
  EXPECT_LE(gap, 4.5);
  EXPECT_GE(r.callSeconds, 2.0);
}

TEST(SubmitEnterPty, LongTextWaitsAtLeast850ms) {
  auto r = submitOnce("quiet", "codex", std::string(1025, 'x'));
  EXPECT_EQ(r.line.bytes, 1025);
  double gap = r.line.enter - r.line.first;
  EXPECT_GE(gap, 0.80);
  EXPECT_LE(gap, 2.0);
  EXPECT_GE(r.callSeconds, 0.85);
}

TEST(SubmitEnterPty, ShellGetsTheEnterAtOnce) {
  // No provider: the session's shell name ("cmd") names no harness.
  auto r = submitOnce("quiet", "", "echo hi");
  EXPECT_EQ(r.line.text, "echo hi");
  EXPECT_LT(r.line.enter - r.line.first, 0.4);
  EXPECT_LT(r.callSeconds, 0.4);
}
