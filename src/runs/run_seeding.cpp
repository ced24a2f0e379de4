#include "runs/run_seeding.hpp"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <re2/re2.h>

#include "harness/health.hpp"
#include "harness/registry.hpp"
#include "harness/screen_phrases.hpp"
#include "net/event_loop.hpp"
#include "net/worker_pool.hpp"
#include "notify/notifier.hpp"
#include "platform/process_tree.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace runs {
namespace {

using namespace std::chrono_literals;

constexpr int kScreenLines = 80;
constexpr auto kPoll = 100ms;
constexpr auto kReadyDeadline = 12s;

bool mentions(std::string_view s, std::string_view n) { return s.find(n) != std::string_view::npos; }

constexpr auto kGoneFor = 1s;
// A ready signal counts once the screen has been quiet this long, or once it
// has stayed on an ever-changing screen for kSignalHeld.
constexpr auto kSettled = 500ms;
constexpr auto kSignalHeld = 2s;
// A launch line that has not started anything this long after it was typed
// never will: the shell ran it and is back at its prompt.
constexpr auto kStartDeadline = 12s;
// How much of the newest output is searched for a harness's state mark.
constexpr size_t kMarkTail = 16384;

bool sessionEnded(session::Session& s) { return s.Closed() || s.Archived(); }

std::string exeOf(pid_t pid) {
  if (pid <= 0) return "";
  char buf[PATH_MAX];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Tracks a harness across the polls of a wait: once seen running, a second
// without it means it has exited.
struct ExitTracker {
  std::optional<HarnessWatch> watch;
  bool seen = false;
  util::SteadyTime goneSince{};
  bool exited() {
    if (!watch) return false;
    if (watch->running()) {
      seen = true;
      goneSince = {};
      return false;
    }
    if (!seen) return false;
    auto now = util::steadyNow();
    if (goneSince == util::SteadyTime{}) goneSince = now;
    return now - goneSince >= kGoneFor;
  }
};

// Nothing more is typed: the run waits for the user, with the reason.
void stopSeeding(session::Session& s, const std::string& reason) {
  s.record().setTaskSeedState("blocked", reason, false);
  s.setTurnState("waiting");
}

// The seeders alive. Never destroyed: a seeder may still be finishing while
// the process exits.
struct Seeders {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

Seeders& seeders() {
  static Seeders* s = new Seeders;
  return *s;
}

using Answer = std::function<void(ReadyAnswer)>;
// One look at the console: an answer ends the wait, none polls again.
using Check = std::function<std::optional<ReadyAnswer>()>;

// One launch's seeding, as a chain of steps. The waits between steps are
// timers on an event loop, so no thread is held while the harness starts.
// The steps themselves never run on the loop: a look at the console reads
// /proc and takes the session's lock while its screen catches up (a short
// step, on the lane the polls share), and typing into the console may wait
// for it (a step of its own on the worker pool). The chain ends (and the
// seeder with it) at its last step, or when the loop goes away with a
// wait still pending.
class Seeder : public std::enable_shared_from_this<Seeder> {
 public:
  Seeder(net::Loop& loop, session::SessionPtr s) : loop_(loop), gate_(loop.gate()), s_(std::move(s)) {
    Seeders& all = seeders();
    std::lock_guard lk(all.mu);
    ++all.running;
  }
  // Counted down after the session is let go: the seeder may hold its last
  // reference.
  ~Seeder() {
    s_.reset();
    Seeders& all = seeders();
    std::lock_guard lk(all.mu);
    --all.running;
    all.cv.notify_all();
  }
  Seeder(const Seeder&) = delete;
  Seeder& operator=(const Seeder&) = delete;

  session::Session& session() { return *s_; }
  // Whether nothing but this seeding holds the session any more (a session
  // the manager let go and no request still uses).
  bool abandoned() const { return s_.use_count() <= 1; }

  // Runs `step` on a worker: a step that may wait (a console write, a
  // submit's Enter wait).
  void now(std::function<void()> step) {
    net::WorkerPool::shared().submit([self = shared_from_this(), step = std::move(step)] { step(); });
  }

  // Runs a short step (a look at the console, a state change) on the lane
  // that every seeding's polls share.
  void soon(std::function<void()> step) {
    pollLane().run([self = shared_from_this(), step = std::move(step)] { step(); });
  }

  // Runs `step` on a worker after `d`, timed on the loop.
  void after(std::chrono::milliseconds d, std::function<void()> step) {
    at(d, [self = shared_from_this(), step = std::move(step)]() mutable { self->now(std::move(step)); });
  }

  // Runs `check` now and then every poll interval (on the lane) until it
  // answers; then `done` runs with the answer, on a worker.
  void poll(Check check, Answer done, std::chrono::milliseconds every = kPoll) {
    if (auto a = check()) return now([done = std::move(done), a = std::move(*a)]() mutable { done(std::move(a)); });
    at(every, [self = shared_from_this(), check = std::move(check), done = std::move(done), every]() mutable {
      self->soon([self, check = std::move(check), done = std::move(done), every]() mutable {
        self->poll(std::move(check), std::move(done), every);
      });
    });
  }

 private:
  // The polls of every seeding share at most two workers: launches made
  // together poll together, and a burst of polls queues here instead of
  // starting a worker each. Never destroyed (seedings may end at exit).
  class Lane {
   public:
    void run(std::function<void()> fn) {
      std::unique_lock lk(mu_);
      queue_.push_back(std::move(fn));
      if (runners_ >= kRunners) return;
      ++runners_;
      lk.unlock();
      net::WorkerPool::shared().submit([this] { drain(); });
    }

   private:
    static constexpr int kRunners = 2;
    void drain() {
      std::unique_lock lk(mu_);
      while (!queue_.empty()) {
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        try {
          fn();
        } catch (const std::exception& e) { util::logf("agent run seeding: %s", e.what()); }
        fn = nullptr;  // its captures (maybe a session's last reference) go outside the lock
        lk.lock();
      }
      --runners_;
    }
    std::mutex mu_;
    std::deque<std::function<void()>> queue_;
    int runners_ = 0;
  };
  static Lane& pollLane() {
    static Lane* lane = new Lane;
    return *lane;
  }

  // Runs `fn` on the loop after `d`; dropped (with the seeder's hold on
  // the session) when the loop goes first.
  void at(std::chrono::milliseconds d, std::function<void()> fn) {
    gate_->post([self = shared_from_this(), d, fn = std::move(fn)]() mutable {
      auto timer = net::LoopTimer::create(self->loop_);
      timer->after(d, [timer, fn = std::move(fn)](bool fired) mutable {
        if (fired) fn();
      });
    });
  }

  net::Loop& loop_;  // used only on the loop itself, reached through gate_
  std::shared_ptr<net::LoopGate> gate_;
  session::SessionPtr s_;
};

using SeederPtr = std::shared_ptr<Seeder>;

// The timer wait: 2.5 s for "agy", 0.7 s for any other harness, unless a
// start-up screen, the session's end or the harness's exit comes first.
void timerFallback(const SeederPtr& sd, std::string_view harnessID, std::optional<HarnessWatch> watch, Answer done) {
  auto wait = harnessID == "agy" ? std::chrono::milliseconds(2500) : std::chrono::milliseconds(700);
  auto until = util::steadyNow() + wait;
  auto tracker = std::make_shared<ExitTracker>(ExitTracker{std::move(watch)});
  session::Session& s = sd->session();
  sd->poll(
      [&s, until, tracker]() -> std::optional<ReadyAnswer> {
        // A start-up screen wins, even once the wait is up.
        if (auto g = agentStartupGate(s.previewText(kScreenLines)); !g.empty()) return ReadyAnswer{false, g};
        if (util::steadyNow() >= until) return ReadyAnswer{true, "timer_fallback"};
        if (sessionEnded(s)) return ReadyAnswer{false, "session_closed"};
        if (tracker->exited()) return ReadyAnswer{false, kHarnessExited};
        return std::nullopt;
      },
      std::move(done));
}

// Whether the screen says the harness is still starting: Codex draws its
// prompt with "loading" under its name, and only then asks whether to trust
// the folder, or takes input.
bool stillStarting(const std::string& lowerScreen) {
  static const RE2 loading(R"re((?m)^\s*loading\s*$)re");
  return RE2::PartialMatch(lowerScreen, loading);
}

// The ready wait: a ready signal of the session's harness (at most 12 s on
// the process clock, then the run stops with kReadyTimeout), or the timer
// wait for a harness without signals.
void taskReady(const SeederPtr& sd, std::optional<HarnessWatch> watch, Answer done) {
  session::Session& s = sd->session();
  const std::string id = s.record().get().harnessId;
  auto [man, ok] = harness::findHarness(id);
  if (!ok || man.ReadySignals.empty()) return timerFallback(sd, id, std::move(watch), std::move(done));
  std::vector<std::string> signals;
  for (const auto& sig : man.ReadySignals)
    if (!sig.empty()) signals.push_back(util::toLower(sig));
  auto deadline = util::steadyNow() + kReadyDeadline;
  auto tracker = std::make_shared<ExitTracker>(ExitTracker{std::move(watch)});
  // When the ready signal was first seen (zero: not on the screen now).
  auto signalSince = std::make_shared<util::SteadyTime>();
  sd->poll(
      [&s, signals = std::move(signals), deadline, tracker, signalSince]() -> std::optional<ReadyAnswer> {
        std::string text = util::toLower(s.previewText(kScreenLines));
        if (auto g = agentStartupGate(text); !g.empty()) return ReadyAnswer{false, g};
        const auto now = util::steadyNow();
        bool signal = false;
        for (const auto& sig : signals) signal = signal || mentions(text, sig);
        if (stillStarting(text)) signal = false;
        if (!signal) {
          *signalSince = {};
        } else {
          // A prompt drawn a moment before a question that covers it (Gemini
          // CLI draws its input box, then asks whether to trust the folder):
          // ready once the screen has settled, or has shown the signal a while.
          if (*signalSince == util::SteadyTime{}) *signalSince = now;
          const bool settled = util::now() - s.status().lastOutput >= kSettled;
          if (settled || now - *signalSince >= kSignalHeld || now >= deadline) return ReadyAnswer{true, "ready_signal"};
        }
        if (sessionEnded(s)) return ReadyAnswer{false, "session_closed"};
        if (tracker->exited()) return ReadyAnswer{false, kHarnessExited};
        // A screen that never showed the harness ready may be any question
        // of a newer version: typing the task there would answer it.
        if (util::steadyNow() >= deadline) return ReadyAnswer{false, kReadyTimeout};
        return std::nullopt;
      },
      std::move(done));
}

// After the wait judged the harness ready: it must also be running, as a
// launch line that failed at once leaves the shell's prompt, which may look
// ready. Waits (gates and the session's end answering as in the waits)
// until the program shows up or the start deadline passes.
void confirmHarness(const SeederPtr& sd, HarnessWatch watch, util::SteadyTime launchedAt, ReadyAnswer ready,
                    Answer done) {
  session::Session& s = sd->session();
  sd->poll(
      [&s, watch = std::move(watch), launchedAt, ready]() -> std::optional<ReadyAnswer> {
        if (watch.running()) return ready;
        if (sessionEnded(s)) return ReadyAnswer{false, "session_closed"};
        if (auto g = agentStartupGate(s.previewText(kScreenLines)); !g.empty()) return ReadyAnswer{false, g};
        if (util::steadyNow() - launchedAt >= kStartDeadline) return ReadyAnswer{false, kHarnessExited};
        return std::nullopt;
      },
      std::move(done));
}

// How long after an Enter a harness that still holds the task unsent gets
// another, and how many Enters it gets in all.
constexpr auto kEnterAgainAfter = 3s;
constexpr int kMostEnters = 3;
// An answer of the submit check: the harness holds the text, Enter again.
constexpr const char* kPressEnterAgain = "enter_again";
// How many characters of the task's last line identify it on the screen.
constexpr size_t kTailChars = 24;
// How many lines the text must rise above where the box was to count as
// moved into the conversation.
constexpr int kMovedUp = 4;
// How long a harness may hold a typed task while it starts.
constexpr auto kMostHeld = 60s;
// How long the Enter waits for the typed task to show in the input box.
constexpr auto kEchoWait = 2s;
// A harness may ask its start-up question only after it drew its prompt
// and took the task's Enter (Codex asks whether to trust a new folder half a
// second later, Claude Code about auto mode): a task counts as submitted only
// once this long has passed after the Enter with no such question, unless
// the harness itself says it is working on it.
constexpr auto kGateWindow = 2500ms;
// A run stopped with its task kept follows its harness this often, and for
// at most this long: past a gate, or gone.
constexpr auto kFollowEvery = 500ms;
constexpr auto kMostFollow = std::chrono::hours(2);

// The gate the harness's own state mark names in its recent output, and
// whether the mark says it is at work.
struct MarkRead {
  std::string gate;
  bool working = false;
};
MarkRead readMark(session::Session& s) {
  const std::string& osc = harness::screenPhrasesFor(s.record().get().harnessId).stateMark;
  if (osc.empty()) return {};
  auto m = harness::lastStateMark(s.recentOutput(kMarkTail), osc);
  if (!m) return {};
  return {harness::gateOfMark(*m), m->state == "working"};
}

// Where the typed task sat when its Enter was pressed: the lowest screen
// line holding the end of the task (the harness's input box) and how many
// lines followed it. No line found: the box cannot be watched.
struct TaskBox {
  std::string line;
  int linesAfter = -1;
  std::string tail;
};

std::string taskTail(std::string_view task) {
  std::vector<std::string> lines = util::split(task, "\n");
  std::string_view last;
  for (const auto& l : lines)
    if (!util::isBlank(l)) last = util::trimSpace(l);
  // The last few characters, cut at a character boundary: a long line
  // wraps in the box, and only its end is sure to sit on the last row.
  size_t from = last.size() > kTailChars ? last.size() - kTailChars : 0;
  while (from < last.size() && (static_cast<unsigned char>(last[from]) & 0xC0) == 0x80) ++from;
  return std::string(util::trimSpace(last.substr(from)));
}

TaskBox findTaskBox(const std::string& screen, std::string_view task) {
  TaskBox box;
  box.tail = taskTail(task);
  if (box.tail.empty()) return box;
  std::vector<std::string> lines = util::split(screen, "\n");
  for (size_t i = lines.size(); i-- > 0;) {
    if (mentions(lines[i], box.tail)) {
      box.line = std::string(util::trimSpace(lines[i]));
      box.linesAfter = int(lines.size() - 1 - i);
      break;
    }
  }
  return box;
}

// Whether the screen shows the harness took the task: working on it, or
// its input box no longer holding the text. Taken, the text either left the
// lowest line that shows it (a fresh box below the conversation, a status
// line naming the task) or moved up well above where the box was, with the
// harness's answer and a new box below it. A few more lines under the box
// are only its status lines changing.
bool taskTaken(const std::string& screen, const TaskBox& box) {
  static const RE2 busy(R"re((?i)(esc to interrupt|ctrl\+c to interrupt|\(esc to cancel, ))re");
  if (RE2::PartialMatch(screen, busy)) return true;
  if (box.linesAfter < 0) return true;
  std::vector<std::string> lines = util::split(screen, "\n");
  for (size_t i = lines.size(); i-- > 0;) {
    if (!mentions(lines[i], box.tail)) continue;
    if (util::trimSpace(lines[i]) != box.line) return true;
    return int(lines.size() - 1 - i) >= box.linesAfter + kMovedUp;
  }
  return true;
}

// Whether the harness says it holds the text until it has started (Codex
// queues a prompt sent while it is still starting, and sends it then).
bool heldUntilStarted(const std::string& screen) {
  static const RE2 held(R"re((?i)waiting for startup)re");
  return RE2::PartialMatch(screen, held);
}

// How often a sign-in run asks whether the harness is signed in after its
// sign-in command ended, how long a check that cannot decide is asked
// again, and how long it follows a sign-in at most.
constexpr auto kSignInCheckEvery = 2s;
constexpr auto kSignInUndecidedFor = std::chrono::minutes(1);
constexpr auto kMostSignIn = std::chrono::minutes(15);

enum class SignedIn { yes, no, unknown };

// The harness's own sign-in check now (a harness that needs no sign-in is
// always signed in); a check that has not finished is unknown.
SignedIn signedInNow(const std::string& harnessID) {
  auto [man, ok] = harness::findHarness(harnessID);
  if (!ok) return SignedIn::no;
  if (!man.Health || man.Health->Authed) return SignedIn::yes;
  return man.Health->State == harness::kAuthUnknownState ? SignedIn::unknown : SignedIn::no;
}

// The seeding of one run: type the launch line, wait until its harness is
// ready, choose the effort, then type the task.
struct RunSeed : std::enable_shared_from_this<RunSeed> {
  SeederPtr sd;
  std::string launch, effortInput, seed, effort;
  std::optional<HarnessWatch> watch;
  util::SteadyTime launchedAt{};
  std::string reason;
  // A sign-in run: follows the sign-in command instead of waiting to type.
  bool signIn = false;
  // Called when the last step is done (each step holds the seeding).
  std::function<void()> ended;

  RunSeed() = default;
  RunSeed(const RunSeed&) = delete;
  RunSeed& operator=(const RunSeed&) = delete;
  ~RunSeed() {
    if (ended) ended();
  }

  session::Session& s() { return sd->session(); }
  std::shared_ptr<RunSeed> self() { return shared_from_this(); }

  void start() {
    s().record().setTaskPrompt(seed);
    if (launch.empty()) return waitForTask();
    s().record().setTaskSeedState("launching", "", false);
    s().setTurnState("running");
    sd->after(180ms, [me = self()] { me->typeLaunch(); });
  }

  void typeLaunch() {
    if (sessionEnded(s())) return stopSeeding(s(), "session_closed");
    // Only a run that has more to type, or follows its sign-in, needs its
    // harness alive: a task given on the command line reached the harness as
    // it started, and a one-shot harness may well be done by now.
    if (!seed.empty() || !effortInput.empty() || signIn) watch.emplace(s());
    launchedAt = util::steadyNow();
    s().writeRaw(launch + "\r");
    s().startCodexLifecycleGuard();
    if (signIn) return followSignIn();
    // A task is accepted only by a harness that is there to take it: one
    // that is gone keeps the task untyped (the run view shows it).
    taskReady(sd, watch, [me = self()](ReadyAnswer a) {
      if (a.ready && me->watch)
        return confirmHarness(me->sd, *me->watch, me->launchedAt, std::move(a),
                              [me](ReadyAnswer c) { me->launched(std::move(c)); });
      me->launched(std::move(a));
    });
  }

  void launched(ReadyAnswer a) {
    if (!a.ready) return stopAndFollow(a.reason);
    reason = a.reason;
    if (!effortInput.empty()) {
      s().WriteSubmit(effortInput, true);
      if (!effort.empty()) s().record().setEffort(effort);
    }
    if (seed.empty()) {
      s().record().setTaskSeedState("ready", reason, false);
      s().setTurnState("idle");
      return;
    }
    waitForTask();
  }

  void waitForTask() {
    if (seed.empty()) return;
    s().record().setTaskSeedState("waiting_ready", "", false);
    if (!launch.empty()) {
      reason = "already_ready";
      return typeTask();
    }
    taskReady(sd, std::nullopt, [me = self()](ReadyAnswer a) {
      if (!a.ready) return me->stopAndFollow(a.reason);
      me->reason = a.reason;
      me->typeTask();
    });
  }

  void typeTask() {
    if (effortInput.empty()) return submitTask();
    sd->after(220ms, [me = self()] { me->submitTask(); });
  }

  void submitTask() {
    // A task typed into a session's own shell: nothing to confirm beyond
    // the typing.
    if (!watch) {
      s().WriteSubmit(seed, true);
      s().record().setTaskSeedState("submitted", reason, true);
      return;
    }
    if (!watch->running()) return stopSeeding(s(), kHarnessExited);
    const util::WallTime typedAt = util::now();
    const std::string submitID = util::sprintf("auto-%lld", (long long)util::unixNanos(typedAt));
    TaskBox box;
    bool entered = s().writeSubmitRaw(seed, true, [&](util::WallTime enterAt) {
      // A harness gone while its text was typed left the shell behind, and
      // the shell would run the task as a command: no Enter then.
      if (!watch->running()) return false;
      // A harness still busy starting shows typed text late: the box is
      // looked for until the text shows (or a while has passed).
      const auto until = util::steadyNow() + kEchoWait;
      for (;;) {
        box = findTaskBox(s().previewText(kScreenLines), seed);
        if (box.linesAfter >= 0 || util::steadyNow() >= until) break;
        std::this_thread::sleep_for(50ms);
      }
      s().startLatencySample(submitID, typedAt, enterAt);
      return true;
    });
    if (!entered) return stopSeeding(s(), sessionEnded(s()) ? "session_closed" : kHarnessExited);
    confirmSubmit(std::move(box), 1);
  }

  // A sign-in run: the sign-in command runs until the user is done with it,
  // and only its outcome decides: once it has ended, the harness's own
  // check, asked afresh. A check while it still runs would see the state
  // from before it (a login that is deleting the old credentials would
  // still pass).
  void followSignIn() {
    auto tracker = std::make_shared<ExitTracker>(ExitTracker{watch});
    session::Session& ss = s();
    const util::SteadyTime started = launchedAt;
    sd->poll(
        [&ss, tracker, started]() -> std::optional<ReadyAnswer> {
          if (sessionEnded(ss)) return ReadyAnswer{false, "session_closed"};
          const auto now = util::steadyNow();
          // Ended, or never seen running: a command that failed to start, or
          // one done before it was looked at.
          if (tracker->exited() || (!tracker->seen && now - started >= kStartDeadline)) return ReadyAnswer{true, ""};
          if (now - started >= kMostSignIn) return ReadyAnswer{false, kSignInTimeout};
          return std::nullopt;
        },
        [me = self()](ReadyAnswer a) {
          if (!a.ready) return stopSeeding(me->s(), a.reason);
          harness::forgetSignInAnswer(me->s().record().get().harnessId);
          me->checkSignIn(util::steadyNow());
        });
  }

  // On a worker (the check may run the harness's own status command), once
  // the sign-in command has ended.
  void checkSignIn(util::SteadyTime endedAt) {
    if (sessionEnded(s())) return stopSeeding(s(), "session_closed");
    switch (signedInNow(s().record().get().harnessId)) {
      case SignedIn::yes:
        s().record().setTaskSeedState("ready", kSignedIn, false);
        s().setTurnState("idle");
        return;
      case SignedIn::no: return stopSeeding(s(), kSignInFailed);
      case SignedIn::unknown: break;
    }
    if (util::steadyNow() - endedAt >= kSignInUndecidedFor) return stopSeeding(s(), kSignInFailed);
    sd->after(std::chrono::duration_cast<std::chrono::milliseconds>(kSignInCheckEvery),
              [me = self(), endedAt] { me->checkSignIn(endedAt); });
  }

  // The task counts as submitted once the harness shows it took it: busy
  // with it, or its input box no longer holding it. A harness that holds
  // the text unsent gets its Enter again; one that still shows no sign
  // stops the run with the text where it is.
  void confirmSubmit(TaskBox box, int enters) {
    auto tracker = std::make_shared<ExitTracker>(ExitTracker{watch});
    tracker->seen = true;
    const auto enteredAt = util::steadyNow();
    auto since = std::make_shared<util::SteadyTime>(enteredAt);
    session::Session& ss = s();
    // A question that comes up now would take the next Enter as its answer;
    // the task's own words on the screen are no question.
    const bool taskAsks = !agentStartupGate(seed).empty();
    sd->poll(
        [&ss, box, tracker, enteredAt, since, enters, taskAsks]() -> std::optional<ReadyAnswer> {
          if (sessionEnded(ss)) return ReadyAnswer{false, "session_closed"};
          if (tracker->exited()) return ReadyAnswer{false, kHarnessExited};
          std::string screen = ss.previewText(kScreenLines);
          const MarkRead mark = readMark(ss);
          if (!mark.gate.empty()) return ReadyAnswer{false, mark.gate};
          if (auto g = taskAsks ? "" : agentStartupGate(screen); !g.empty()) return ReadyAnswer{false, g};
          const auto now = util::steadyNow();
          if (heldUntilStarted(screen)) {
            // Its own Enter is on the way: another one now could land in
            // whatever comes next.
            *since = now;
            return now - enteredAt < kMostHeld ? std::nullopt : std::optional(ReadyAnswer{false, kSubmitUnconfirmed});
          }
          if (taskTaken(screen, box)) {
            // Taken, unless a start-up question still comes up over it.
            if (mark.working || now - enteredAt >= kGateWindow) return ReadyAnswer{true, ""};
            return std::nullopt;
          }
          if (now - *since < kEnterAgainAfter) return std::nullopt;
          return ReadyAnswer{false, enters < kMostEnters ? kPressEnterAgain : kSubmitUnconfirmed};
        },
        [me = self(), box, enters](ReadyAnswer a) {
          if (a.ready) {
            me->s().record().setTaskSeedState("submitted", me->reason, true);
            return;
          }
          if (a.reason != kPressEnterAgain) return me->stopAndFollow(a.reason);
          if (!me->watch->running()) return me->stopAndFollow(kHarnessExited);
          me->s().Write("\r");
          me->confirmSubmit(box, enters + 1);
        });
  }

  // Nothing more is typed for now: the run waits for the user with its task
  // kept. Past a start-up question, a late ready signal or a task the
  // harness never took, it follows the harness: the task goes in, as on a
  // first start, once the harness shows its prompt again; a harness that
  // exits instead ends the run as exited.
  void stopAndFollow(const std::string& why) {
    stopSeeding(s(), why);
    // A caller waiting for the seeding has its answer now.
    if (auto e = std::exchange(ended, nullptr)) e();
    if (why == "session_closed" || why == kHarnessExited) return;
    followStop(why);
  }

  void followStop(const std::string& why) {
    auto tracker = std::make_shared<ExitTracker>(ExitTracker{watch});
    tracker->seen = watch && watch->running();
    // Only a stop at a screen (a gate, or no ready signal yet) clears by
    // itself; a task left in the box waits for the user.
    const bool clears = why != kSubmitUnconfirmed;
    auto blockedBy = std::make_shared<std::string>(why);
    auto clearedAt = std::make_shared<util::WallTime>();
    auto signalSince = std::make_shared<util::SteadyTime>();
    const auto started = util::steadyNow();
    std::vector<std::string> signals;
    auto [man, ok] = harness::findHarness(s().record().get().harnessId);
    if (ok)
      for (const auto& sig : man.ReadySignals)
        if (!sig.empty()) signals.push_back(util::toLower(sig));
    session::Session& ss = s();
    Seeder* seeder = sd.get();
    sd->poll(
        [&ss, seeder, tracker, clears, blockedBy, clearedAt, signalSince, started,
         signals = std::move(signals)]() -> std::optional<ReadyAnswer> {
          if (sessionEnded(ss) || seeder->abandoned()) return ReadyAnswer{false, "session_closed"};
          if (tracker->exited()) return ReadyAnswer{false, kHarnessExited};
          const auto now = util::steadyNow();
          if (now - started >= kMostFollow) return ReadyAnswer{false, "follow_ended"};
          if (!clears || signals.empty()) return std::nullopt;
          const std::string text = util::toLower(ss.previewText(kScreenLines));
          std::string gate = agentStartupGate(text);
          if (gate.empty()) gate = readMark(ss).gate;
          if (!gate.empty()) {
            // The next question of the harness's start (trust, then sign-in).
            if (gate != *blockedBy) {
              *blockedBy = gate;
              ss.record().setTaskSeedState("blocked", gate, false);
            }
            *clearedAt = {};
            *signalSince = {};
            return std::nullopt;
          }
          if (*clearedAt == util::WallTime{}) *clearedAt = util::now();
          bool signal = false;
          for (const auto& sig : signals) signal = signal || mentions(text, sig);
          if (!signal || stillStarting(text)) {
            *signalSince = {};
            return std::nullopt;
          }
          if (*signalSince == util::SteadyTime{}) *signalSince = now;
          const bool settled = util::now() - ss.status().lastOutput >= kSettled;
          if (!settled && now - *signalSince < kSignalHeld) return std::nullopt;
          // The user typed into the harness once the question was gone: a
          // task of their own, which the kept one must not join.
          if (ss.status().lastInput > *clearedAt) return ReadyAnswer{true, "user_input"};
          return ReadyAnswer{true, "ready_signal"};
        },
        [me = self()](ReadyAnswer a) { me->pastStop(std::move(a)); }, kFollowEvery);
  }

  void pastStop(ReadyAnswer a) {
    if (!a.ready) {
      if (a.reason == kHarnessExited) {
        stopSeeding(s(), kHarnessExited);
        // Its questions left with it: nothing is left to answer.
        notify::processNotifier().resolveAttention(s().ID);
      }
      return;
    }
    s().setTurnState("idle");
    if (seed.empty() || a.reason == "user_input") {
      s().record().setTaskSeedState("ready", a.reason, false);
      return;
    }
    reason = a.reason;
    s().record().setTaskSeedState("waiting_ready", "", false);
    s().setTurnState("running");
    submitTask();
  }
};

SeederPtr newSeeder(net::LoopPool& loops, session::SessionPtr s) {
  return std::make_shared<Seeder>(loops.next(), std::move(s));
}

// Runs `start` (given the seeder and a way to answer) on the lane and waits
// for its answer, for the forms below that a waiting caller uses.
template <class T>
T waitFor(session::Session& s, T gone, const std::function<void(const SeederPtr&, std::function<void(T)>)>& start) {
  auto got = std::make_shared<std::promise<T>>();
  std::future<T> f = got->get_future();
  SeederPtr sd = newSeeder(net::LoopPool::shared(), s.shared_from_this());
  sd->soon([sd, got, start] { start(sd, [got](T v) { got->set_value(std::move(v)); }); });
  sd.reset();
  try {
    return f.get();
  } catch (const std::future_error&) {
    return gone;  // the chain ended without an answer
  }
}

}  // namespace

HarnessWatch::HarnessWatch(session::Session& s) : shell_(s.consoleChildPid()), shellExe_(exeOf(shell_)) {}

bool HarnessWatch::running() const {
  if (shell_ <= 0) return false;
  for (pid_t p : platform::processTree(shell_, 0))
    if (p != shell_) return true;
  std::string now = exeOf(shell_);
  return !now.empty() && now != shellExe_;
}

std::string agentStartupGate(std::string_view screenText) {
  const std::string t = util::toLower(screenText);
  for (const auto& g : harness::startupGatePhrases()) {
    bool any = std::any_of(g.any.begin(), g.any.end(), [&](const auto& p) { return harness::holdsPhrase(t, p); });
    bool all = !g.together.empty() && std::all_of(g.together.begin(), g.together.end(),
                                                  [&](const auto& p) { return harness::holdsPhrase(t, p); });
    if (any || all) return g.gate;
  }
  return "";
}

namespace {

std::shared_ptr<RunSeed> runSeed(SeederPtr sd, std::string launch, std::string effortInput, std::string seed,
                                 std::string effort) {
  auto r = std::make_shared<RunSeed>();
  r->sd = std::move(sd);
  r->launch = std::move(launch);
  r->effortInput = std::move(effortInput);
  r->seed = std::move(seed);
  r->effort = std::move(effort);
  return r;
}

}  // namespace

void seedAgentRunWithInit(const session::SessionPtr& s, const std::string& launch, const std::string& effortInput,
                          const std::string& seed, const std::string& effort) {
  waitFor<bool>(*s, true, [=](auto& sd, auto done) {
    auto r = runSeed(sd, launch, effortInput, seed, effort);
    r->ended = [done] { done(true); };
    r->start();
  });
}

void startSeeding(net::LoopPool& loops, session::SessionPtr s, std::string launch, std::string effortInput,
                  std::string seed, std::string effort) {
  auto r = runSeed(newSeeder(loops, std::move(s)), std::move(launch), std::move(effortInput), std::move(seed),
                   std::move(effort));
  r->sd->soon([r] { r->start(); });
}

void startSignInSeeding(net::LoopPool& loops, session::SessionPtr s, std::string launch) {
  auto r = runSeed(newSeeder(loops, std::move(s)), std::move(launch), "", "", "");
  r->signIn = true;
  r->sd->soon([r] { r->start(); });
}

bool waitSeedersDone(std::chrono::milliseconds limit) {
  Seeders& all = seeders();
  std::unique_lock lk(all.mu);
  return all.cv.wait_for(lk, limit, [&] { return all.running == 0; });
}

}  // namespace runs
