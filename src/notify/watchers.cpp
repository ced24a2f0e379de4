#include "notify/watchers.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include <re2/re2.h>

#include "notify/excerpts.hpp"
#include "notify/notifier.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"

namespace notify {
namespace {

using namespace std::chrono_literals;

constexpr size_t kTailBytes = 4096;
constexpr size_t kReplyExcerptChars = 180;
constexpr size_t kHermesReplyChars = 220;
constexpr size_t kLabelChars = 60;
constexpr auto kTurnDoneQuiet = 3s;
constexpr auto kTurnIdleAfter = 20s;
constexpr auto kReplyEvery = 1s;
constexpr auto kTurnEvery = 750ms;

struct Regexes {
  // A harness still working: an interrupt hint, or a spinner glyph, a word
  // ending in an ellipsis and an opening parenthesis with a counter.
  RE2 busyScreen{R"re((?i)(esc to interrupt|ctrl\+c to interrupt|[✻✳✶✽✢·*]\s*\S+…\s*\(\s*\d+))re"};
  RE2 escInterrupt{R"re((?i)esc to interrupt)re"};
};

const Regexes& watcherRx() {
  static const Regexes r;
  return r;
}

bool isSet(util::SteadyTime t) { return t != util::SteadyTime{}; }

// A positive decimal integer from the environment, else nullopt.
std::optional<int64_t> positiveEnv(const char* name) {
  auto v = util::parseInt(util::trimSpace(env::get(name)));
  if (!v || *v <= 0) return std::nullopt;
  return v;
}

std::string nameLocked(const session::Session& s) {
  const std::string title = s.record().title();
  std::string t(util::trimSpace(title));
  return t.empty() ? s.ID : t;
}

bool geminiScreenLocked(const session::Session& s) {
  const session::RunInfo rec = s.record().get();
  return rec.harnessId == "agy" || util::equalFold(util::trimSpace(rec.provider), "gemini");
}

std::string screenTextLocked(const session::Session& s) { return s.emu ? s.emu->screenText() : std::string(); }

std::string labelFor(const std::string& name, const std::string& id) {
  std::string label = ansiExcerpt(name, kLabelChars);
  return label.empty() ? id : label;
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Runs one pass; a failure is logged and the watcher goes on.
template <class F>
void guarded(const char* what, F&& pass) {
  try {
    pass();
  } catch (const std::exception& e) { util::logf("%s: %s", what, e.what()); }
}

// Sleeps `d` unless asked to stop first; false when asked to stop.
bool sleepFor(std::stop_token st, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait_for(lk, st, d, [] { return false; });
  return !st.stop_requested();
}

}  // namespace

replySettings replySettingsFromEnv() {
  replySettings c;
  c.replyOff = env::get("QZ_REPLY_OFF") == "1";
  c.questionOff = env::get("QZ_QUESTION_OFF") == "1";
  if (auto v = positiveEnv("QZ_REPLY_MIN_BYTES")) c.minBytes = *v;
  // Beyond a day of quiet a reply is never raised anyway; the bound keeps
  // the time arithmetic in range.
  if (auto v = positiveEnv("QZ_REPLY_QUIET_SECONDS")) c.quiet = std::chrono::seconds(std::min<int64_t>(*v, 86400));
  if (auto v = util::parseInt(util::trimSpace(env::get("QZ_REPLY_MAX_PER_INPUT"))); v && *v >= 0) c.maxPerInput = *v;
  return c;
}

int64_t idleSecondsFromEnv() {
  auto v = positiveEnv("QZ_IDLE_SECONDS");
  // Bounded so the period and the silence arithmetic cannot overflow.
  return v ? std::min<int64_t>(*v, 365LL * 86400) : 0;
}

std::chrono::nanoseconds idleWatcherPeriod(int64_t idleSeconds) {
  std::chrono::nanoseconds third(idleSeconds * 1'000'000'000LL / 3);
  return std::max<std::chrono::nanoseconds>(2s, third);
}

bool heuristicReplyEligible(session::Session* s) {
  if (!s) return false;
  std::string harness, provider;
  {
    const session::RunInfo rec = s->record().get();
    harness = util::toLower(util::trimSpace(rec.harnessId));
    provider = util::toLower(util::trimSpace(rec.provider));
  }
  std::string shell = util::toLower(util::trimSpace(s->Shell));
  static const std::vector<std::string> shellHarness = {"cmd",      "bash",       "shell",
                                                        "wsl-bash", "powershell", "command-prompt"};
  static const std::vector<std::string> shellProvider = {"cmd", "wsl", "bash", "shell", "powershell", "command-prompt"};
  auto in = [](const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  if (in(shellHarness, harness)) return false;
  if (in(shellProvider, provider)) return false;
  if (!harness.empty() || !provider.empty()) return true;
  return !(shell == "powershell" || shell == "wsl" || shell == "bash" || shell == "cmd");
}

std::string outputTailLocked(const session::Session& s) {
  std::string tail = s.ring.tail(kTailBytes);
  if (s.ring.size() > kTailBytes && tail.size() > 1) {
    size_t lf = tail.find('\n');
    if (lf != std::string::npos && lf < tail.size() - 1) tail.erase(0, lf + 1);
  }
  return tail;
}

bool hermesSessionLocked(const session::Session& s) {
  const session::RunInfo rec = s.record().get();
  return rec.harnessId == "hermes" || util::toLower(rec.provider).find("hermes") != std::string::npos;
}

bool agentBusyOnScreenLocked(session::Session& s) {
  return s.emu && RE2::PartialMatch(s.emu->screenText(), watcherRx().busyScreen);
}

watchCheck replyCheck(session::Session& s, util::SteadyTime now, const replySettings& cfg) {
  std::lock_guard lk(s.mu);
  if (s.closed || s.archived || s.restoreNeedsInput) return {};
  if (!isSet(s.lastInputSteady) || !(s.lastOutputSteady > s.lastInputSteady)) return {};
  if (s.bytesSinceInput - s.bytesAtReply < cfg.minBytes) return {};
  if (now - s.lastOutputSteady < cfg.quiet) return {};
  if (s.questionOnScreen) return {};
  if (agentBusyOnScreenLocked(s)) return {};
  if (cfg.maxPerInput > 0 && s.repliesSinceInput >= cfg.maxPerInput) return {};
  s.setTurnStateLocked("done");
  s.bytesAtReply = s.bytesSinceInput;
  s.repliesSinceInput += 1;
  return {true, outputTailLocked(s), nameLocked(s)};
}

watchCheck questionCheck(session::Session& s, util::SteadyTime) {
  std::lock_guard lk(s.mu);
  if (s.closed || s.archived || !s.emu) {
    s.questionOnScreen = false;
    return {};
  }
  std::string screen = s.emu->screenText();
  if (!promptOnScreen(screen)) {
    s.questionOnScreen = false;
    return {};
  }
  if (s.questionOnScreen) return {};
  s.questionOnScreen = true;
  s.setTurnStateLocked("waiting");
  return {true, std::move(screen), nameLocked(s)};
}

void settleRunningTurnWithLocked(session::Session& s, util::SteadyTime now, bool wait, bool busy) {
  if (s.closed || s.archived || s.turnState != "running" || !isSet(s.lastInputSteady)) return;
  if (s.questionOnScreen || wait) {
    s.setTurnStateLocked("waiting");
    return;
  }
  if (busy) return;
  if (s.lastOutputSteady > s.lastInputSteady) {
    if (now - s.lastOutputSteady >= kTurnDoneQuiet) s.setTurnStateLocked("done");
  } else if (now - s.lastInputSteady >= kTurnIdleAfter) {
    s.setTurnStateLocked("idle");
  }
}

void settleRunningTurnGatedLocked(session::Session& s, util::SteadyTime now) {
  if (s.closed || s.archived || s.turnState != "running" || !isSet(s.lastInputSteady)) return;
  if (s.turnSeenRev != s.screenRev || s.turnSeenRev == 0) {
    std::string screen = screenTextLocked(s);
    s.turnWait = promptOnScreen(screen);
    s.turnBusy = RE2::PartialMatch(screen, watcherRx().escInterrupt);
    s.turnSeenRev = s.screenRev;
  }
  settleRunningTurnWithLocked(s, now, s.turnWait, s.turnBusy);
}

std::string tailExcerpt(session::Session& s, size_t maxChars) {
  session::EmulatorPtr emu;
  std::string prompt, tail;
  bool hermes = false;
  {
    std::lock_guard lk(s.mu);
    hermes = hermesSessionLocked(s) && s.emu;
    if (hermes) {
      emu = s.emu;
      prompt = s.record().get().taskPrompt;
    } else {
      tail = outputTailLocked(s);
    }
  }
  if (hermes) return hermesNotificationExcerpt(emu->screenText(), prompt, maxChars);
  return ansiExcerpt(tail, maxChars);
}

void replyScan(notifier& n, session::Manager& m, util::SteadyTime now, const replySettings& cfg,
               const std::string& host) {
  for (const auto& s : m.List()) {
    if (!heuristicReplyEligible(s.get()) || n.isHookManaged(s->ID)) continue;
    watchCheck c = replyCheck(*s, now, cfg);
    if (!c.ok) continue;
    bool gemini, hermes;
    std::string screen;
    {
      std::lock_guard lk(s->mu);
      gemini = geminiScreenLocked(*s);
      hermes = hermesSessionLocked(*s);
      if (gemini) screen = screenTextLocked(*s);
    }
    std::string excerpt =
        gemini ? geminiNotificationExcerpt(screen, kReplyExcerptChars) : ansiExcerpt(c.text, kReplyExcerptChars);
    if (hermes) {
      if (std::string h = tailExcerpt(*s, kHermesReplyChars); !h.empty()) excerpt = h;
    }
    if (excerpt.empty()) continue;
    std::string label = labelFor(c.name, s->ID);
    n.emitReply(s->ID, host, label, label + ": " + excerpt);
  }
}

void questionScanSessions(notifier& n, session::Manager& m, util::SteadyTime now, const std::string& host, bool gated) {
  for (const auto& s : m.List()) {
    if (gated) {
      std::lock_guard lk(s->mu);
      bool open = !s->closed && !s->archived && s->emu;
      bool unchanged = s->qSeenRev == s->screenRev;
      s->qSeenRev = s->screenRev;
      if (open && unchanged) continue;
    }
    watchCheck c = questionCheck(*s, now);
    if (!c.ok) continue;
    std::string label = labelFor(c.name, s->ID);
    std::string text = questionNotificationExcerpt(c.text, kReplyExcerptChars);
    n.emitQuestion(s->ID, host, label, text.empty() ? label : label + ": " + text);
  }
}

void idlePass(notifier& n, session::Manager& m, util::SteadyTime now, std::chrono::seconds idle) {
  for (const auto& s : m.List()) {
    bool fire = false;
    {
      std::lock_guard lk(s->mu);
      if (!s->closed && isSet(s->lastOutputSteady) && s->lastOutputSteady > s->lastDoneEmit &&
          now - s->lastOutputSteady >= idle) {
        s->lastDoneEmit = now;
        fire = true;
      }
    }
    if (fire) n.emitTagged(s->ID, "done", "", "", "", "", 0);
  }
}

void turnStatePass(session::Manager& m, util::SteadyTime now) {
  const util::WallTime wall = util::now();
  for (const auto& s : m.List()) {
    std::lock_guard lk(s->mu);
    s->runtimeCatchUpLocked(wall);
    settleRunningTurnGatedLocked(*s, now);
  }
}

void startScreenWatchers(notifier& n, session::Manager& m) {
  // The threads end before the manager goes away: its destructor stops and
  // joins them. The notifier lives for the whole process.
  session::Manager* mgr = &m;
  notifier* nt = &n;
  if (int64_t idle = idleSecondsFromEnv(); idle > 0) {
    m.startWatcher([mgr, nt, idle](std::stop_token st) {
      const auto period = idleWatcherPeriod(idle);
      while (sleepFor(st, period))
        guarded("idle watcher", [&] { idlePass(*nt, *mgr, util::steadyNow(), std::chrono::seconds(idle)); });
    });
  }
  replySettings cfg = replySettingsFromEnv();
  if (!(cfg.replyOff && cfg.questionOff)) {
    m.startWatcher([mgr, nt, cfg](std::stop_token st) {
      const std::string host = hostName();
      while (sleepFor(st, kReplyEvery)) {
        util::SteadyTime now = util::steadyNow();
        guarded("reply watcher", [&] {
          if (!cfg.replyOff) replyScan(*nt, *mgr, now, cfg, host);
          if (!cfg.questionOff) questionScanSessions(*nt, *mgr, now, host, true);
        });
      }
    });
  }
  m.startWatcher([mgr](std::stop_token st) {
    while (sleepFor(st, kTurnEvery)) guarded("turn watcher", [&] { turnStatePass(*mgr, util::steadyNow()); });
  });
}

}  // namespace notify
