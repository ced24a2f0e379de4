#include "notify/watchers.hpp"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>

#include <re2/re2.h>

#include "harness/screen_phrases.hpp"
#include "notify/excerpts.hpp"
#include "notify/notifier.hpp"
#include "notify/screen_reading.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace notify {
namespace {

using namespace std::chrono_literals;

constexpr size_t kTailBytes = 4096;
constexpr size_t kReplyExcerptChars = 180;
constexpr size_t kHermesReplyChars = 220;
constexpr size_t kLabelChars = 60;
constexpr size_t kScreenArgPreviewBytes = 200;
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

// A positive decimal integer from the environment, else nullopt.
std::optional<int64_t> positiveEnv(const char* name) {
  auto v = util::parseInt(util::trimSpace(env::get(name)));
  if (!v || *v <= 0) return std::nullopt;
  return v;
}

const harness::ScreenPhrases& phrasesOf(const session::Session& s) {
  return harness::screenPhrasesFor(s.record().get().harnessId);
}

bool geminiScreen(const session::Session& s) {
  const session::RunInfo rec = s.record().get();
  return rec.harnessId == "agy" || util::equalFold(util::trimSpace(rec.provider), "gemini");
}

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

bool hermesSession(const session::Session& s) {
  const session::RunInfo rec = s.record().get();
  return rec.harnessId == "hermes" || util::toLower(rec.provider).find("hermes") != std::string::npos;
}

bool agentBusyOnScreen(const std::string& screen) { return RE2::PartialMatch(screen, watcherRx().busyScreen); }

std::string tailExcerpt(session::Session& s, size_t maxChars) {
  if (hermesSession(s)) {
    if (std::optional<std::string> screen = s.screenText())
      return hermesNotificationExcerpt(*screen, s.record().get().taskPrompt, maxChars);
  }
  return ansiExcerpt(s.recentOutput(kTailBytes), maxChars);
}

void replyScan(notifier& n, session::Manager& m, util::SteadyTime now, const replySettings& cfg,
               const std::string& host) {
  session::ReplyRule rule;
  rule.minBytes = cfg.minBytes;
  rule.quiet = cfg.quiet;
  rule.maxPerInput = cfg.maxPerInput;
  rule.tailBytes = kTailBytes;
  for (const auto& s : m.List()) {
    if (!heuristicReplyEligible(s.get()) || n.isHookManaged(s->ID)) continue;
    const harness::ScreenPhrases& phrases = phrasesOf(*s);
    // A screen that asks something is no reply: the question watcher tells.
    auto c = s->takeReply(now, rule, [&phrases](const std::string& screen) {
      return agentBusyOnScreen(screen) || asksOnScreen(phrases, screen);
    });
    if (!c) continue;
    const bool gemini = geminiScreen(*s);
    const bool hermes = hermesSession(*s);
    const std::string screen = s->screenText().value_or("");
    // A harness that marks the user's lines answers between the last of
    // them and its input box; a screen without one (a harness that restarted)
    // holds no answer.
    const std::optional<std::string> marked = screenReply(phrases, screen, kReplyExcerptChars);
    if (marked && marked->empty()) continue;
    std::string excerpt = gemini   ? geminiNotificationExcerpt(screen, kReplyExcerptChars)
                          : marked ? *marked
                                   : ansiExcerpt(withoutStatusBars(phrases, c->text), kReplyExcerptChars);
    if (hermes) {
      if (std::string h = tailExcerpt(*s, kHermesReplyChars); !h.empty()) excerpt = h;
    }
    if (excerpt.empty()) continue;
    std::string label = labelFor(c->name, s->ID);
    n.emitReply(s->ID, host, label, label + ": " + excerpt);
  }
}

void questionScanSessions(notifier& n, session::Manager& m, util::SteadyTime, const std::string& host, bool gated) {
  for (const auto& s : m.List()) {
    const harness::ScreenPhrases& phrases = phrasesOf(*s);
    std::optional<bool> sawPrompt;
    auto c = s->takeQuestion(
        [&sawPrompt, &phrases](const std::string& screen) {
          sawPrompt = asksOnScreen(phrases, screen);
          return *sawPrompt;
        },
        gated);
    // An open approval ends when the prompt it stood for leaves the screen,
    // however it was answered. Its screen is read again here, as an
    // unchanged screen is not read above.
    if (n.hasPendingApproval(s->ID)) {
      if (std::optional<std::string> screen = s->screenText()) sawPrompt = asksOnScreen(phrases, *screen);
    }
    if (sawPrompt) n.noteScreen(s->ID, *sawPrompt);
    if (!c) continue;
    std::string label = labelFor(c->name, s->ID);
    std::string text = questionText(phrases, c->text, kReplyExcerptChars);
    // A permission prompt of the harness is an approval the moment it is
    // seen, naming what it asks for; a hook that reports the same prompt
    // later finds it open.
    if (auto a = approvalOnScreen(phrases, c->text)) {
      Event e;
      e.Session = s->ID;
      e.Tool = a->tool;
      e.ArgPreview = std::string(util::cutUTF8(a->command, kScreenArgPreviewBytes));
      // What it would run comes first: the question's own lines may not
      // show it.
      std::string what = a->command.empty() ? a->tool : a->tool + ": " + a->command;
      if (!text.empty()) what = what.empty() ? text : what + " \xC2\xB7 " + text;
      e.Summary = label + ": " + std::string(util::firstRunes(what, kReplyExcerptChars));
      n.emitApprovalEvent(std::move(e), std::chrono::seconds(0));
      continue;
    }
    n.emitQuestion(s->ID, host, label, text.empty() ? label : label + ": " + text);
  }
}

void idlePass(notifier& n, session::Manager& m, util::SteadyTime now, std::chrono::seconds idle) {
  for (const auto& s : m.List()) {
    if (s->takeIdleDone(now, idle)) n.emitTagged(s->ID, "done", "", "", "", "", 0);
  }
}

void turnStatePass(session::Manager& m, util::SteadyTime now) {
  const util::WallTime wall = util::now();
  const session::SettleRule rule{kTurnDoneQuiet, kTurnIdleAfter};
  auto read = [](const std::string& screen) {
    return session::TurnHints{promptOnScreen(screen), RE2::PartialMatch(screen, watcherRx().escInterrupt)};
  };
  for (const auto& s : m.List()) s->settleTurn(now, wall, rule, read);
}

void startScreenWatchers(notifier& n, session::Manager& m) {
  // The passes end before the manager goes away: its destructor stops the
  // watchers and waits for a pass under way. The notifier lives for the
  // whole process.
  session::Manager* mgr = &m;
  notifier* nt = &n;
  auto every = [&m](std::chrono::milliseconds period, std::function<void()> pass) {
    m.startTicker(period, [period, pass = std::move(pass)] {
      pass();
      return std::optional(period);
    });
  };
  if (int64_t idle = idleSecondsFromEnv(); idle > 0) {
    every(std::chrono::duration_cast<std::chrono::milliseconds>(idleWatcherPeriod(idle)), [mgr, nt, idle] {
      guarded("idle watcher", [&] { idlePass(*nt, *mgr, util::steadyNow(), std::chrono::seconds(idle)); });
    });
  }
  replySettings cfg = replySettingsFromEnv();
  if (!(cfg.replyOff && cfg.questionOff)) {
    every(std::chrono::duration_cast<std::chrono::milliseconds>(kReplyEvery), [mgr, nt, cfg, host = hostName()] {
      util::SteadyTime now = util::steadyNow();
      guarded("reply watcher", [&] {
        if (!cfg.replyOff) replyScan(*nt, *mgr, now, cfg, host);
        if (!cfg.questionOff) questionScanSessions(*nt, *mgr, now, host, true);
      });
    });
  }
  every(std::chrono::duration_cast<std::chrono::milliseconds>(kTurnEvery),
        [mgr] { guarded("turn watcher", [&] { turnStatePass(*mgr, util::steadyNow()); }); });
}

}  // namespace notify
