// The separated Enter against a real pty: the fake harness logs when a typed
// line's first byte and its Enter arrived.
//
// The waits are measured from the submit call: the Enter cannot reach the
// harness before it was written, so its arrival bounds the product's wait
// from below however late a loaded machine lets the harness read the text.
// (The gap between the text's first byte and the Enter, as the harness reads
// them, shrinks by whatever time the harness took to get to the text.)
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "input_pty_fixture.hpp"
#include "net/event_loop.hpp"
#include "session/session_submit.hpp"

using namespace inputtest;

namespace {

struct EnterRun {
  LoggedLine line;
  double enterAfter = 0;        // from the call to the Enter's arrival at the harness
  double callSeconds = 0;       // how long WriteSubmit took
  double start = 0;             // the call's start, on the harness's clock
  std::vector<double> printed;  // when the busy harness printed its lines
};

double seconds(std::chrono::milliseconds d) { return std::chrono::duration<double>(d).count(); }

// `hold`, when given, runs just before the submit and returns what ends
// the hold once the submit returned.
using Hold = std::function<std::function<void()>(session::Manager&, const session::SessionPtr&)>;

EnterRun submitOnce(const std::string& mode, const std::string& provider, const std::string& text,
                    const Hold& hold = {}) {
  TempFile log;
  auto m = session::NewManager();
  useFakeHarness(*m, mode, log.path);
  auto sess = createReady(*m);
  if (!sess) return {};
  sess->record().update([&](session::RunInfo& rec) { rec.provider = provider; });
  std::function<void()> release = hold ? hold(*m, sess) : nullptr;
  // The harness logs $EPOCHREALTIME: the same clock.
  double wall0 = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto t0 = std::chrono::steady_clock::now();
  sess->WriteSubmit(text, true);
  EnterRun r;
  r.callSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (release) release();
  EXPECT_TRUE(waitFor([&] { return !loggedLines(log.read()).empty(); }));
  auto lines = loggedLines(log.read());
  if (!lines.empty()) r.line = lines.front();
  r.start = wall0;
  r.enterAfter = r.line.enter - wall0;
  for (const auto& part : util::split(sess->recentOutput(1 << 20), "working ")) {
    char* end = nullptr;
    std::string p(part.substr(0, part.find('\r')));
    double t = std::strtod(p.c_str(), &end);
    if (end != p.c_str()) r.printed.push_back(t);
  }
  m->Remove(sess->ID);
  return r;
}

// The printed line before the Enter's arrival after which the harness
// printed nothing for at least the quiet time (a loaded machine stalled it),
// or 0 when it printed on without such a pause.
double quietBefore(const EnterRun& r) {
  const double quiet = seconds(session::kEnterQuiet) - 0.02;  // print and read times differ a little
  for (size_t i = 0; i < r.printed.size() && r.printed[i] < r.line.enter; ++i) {
    if (i + 1 < r.printed.size() && r.printed[i + 1] < r.start) continue;  // before the submit
    double next = i + 1 < r.printed.size() ? std::min(r.printed[i + 1], r.line.enter) : r.line.enter;
    if (next - r.printed[i] >= quiet) return r.printed[i];
  }
  return 0;
}

}  // namespace

TEST(SubmitEnterPty, QuietHarnessGetsTheEnterAfter450ms) {
  auto r = submitOnce("quiet", "claude", "hello harness");
  EXPECT_EQ(r.line.text, "hello harness");
  EXPECT_GE(r.enterAfter, seconds(session::kEnterEarliest));
  EXPECT_GE(r.callSeconds, seconds(session::kEnterEarliest));
  // Sent once quiet: not held to the hard limit.
  EXPECT_LT(r.callSeconds, seconds(session::kEnterHardLimit));
}

TEST(SubmitEnterPty, PrintingHarnessGetsTheEnterAtTheHardLimit) {
  auto r = submitOnce("busy", "claude", "keep going");
  EXPECT_EQ(r.line.text, "keep going");
  ASSERT_FALSE(r.printed.empty());
  if (r.callSeconds < seconds(session::kEnterHardLimit)) {
    // Sent before the limit: only once the harness had gone quiet.
    double paused = quietBefore(r);
    ASSERT_GT(paused, 0) << "the Enter went after " << r.callSeconds << " s while the harness printed on";
    EXPECT_GE(r.line.enter - paused, seconds(session::kEnterQuiet) - 0.02);
    return;
  }
  EXPECT_GE(r.enterAfter, seconds(session::kEnterHardLimit));
  // Not held past the limit while the harness goes on printing (the bound
  // leaves room for a loaded machine; the next step would be forever).
  EXPECT_LT(r.callSeconds, seconds(session::kEnterHardLimit) + 5);
}

// What the harness printed while the console's loop was kept from reading
// it waits unread: the harness is not quiet, and the Enter waits for the
// hard limit as it does for output that was read.
TEST(SubmitEnterPty, OutputWaitingUnreadHoldsTheEnter) {
  auto r = submitOnce("busy", "claude", "keep going", [](session::Manager& m, const session::SessionPtr& s) {
    auto go = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = go->get_future().share();
    auto blocked = std::make_shared<std::promise<void>>();
    std::future<void> isBlocked = blocked->get_future();
    m.loops().at(size_t(s->readerLoop())).post([released, blocked] {
      blocked->set_value();
      released.wait_for(60s);
    });
    isBlocked.wait();
    return std::function<void()>([go] { go->set_value(); });
  });
  EXPECT_EQ(r.line.text, "keep going");
  EXPECT_GE(r.callSeconds, seconds(session::kEnterHardLimit));
  EXPECT_GE(r.enterAfter, seconds(session::kEnterHardLimit));
}

TEST(SubmitEnterPty, LongTextWaitsAtLeast850ms) {
  auto r = submitOnce("quiet", "codex", std::string(1025, 'x'));
  EXPECT_EQ(r.line.bytes, 1025);
  EXPECT_GE(r.enterAfter, seconds(session::kEnterEarliestLong));
  EXPECT_GE(r.callSeconds, seconds(session::kEnterEarliestLong));
  EXPECT_LT(r.callSeconds, seconds(session::kEnterHardLimit));
}

TEST(SubmitEnterPty, ShellGetsTheEnterAtOnce) {
  // No provider: the session's shell name ("cmd") names no harness.
  auto r = submitOnce("quiet", "", "echo hi");
  EXPECT_EQ(r.line.text, "echo hi");
  // No wait at all: well inside the shortest wait a harness gets.
  EXPECT_LT(r.callSeconds, seconds(session::kEnterEarliest));
}
