/*
 * Types two probes into live sessions and reads from the screen whether Enter submitted the first.
 * runSmoke supplies the real terminal; runSmokeWith picks sessions from the agent's run list,
 * obtains consent and hands them one after another to smokeOne, which types through the drive
 * functions and leaves the verdict to judgeSmokeScreen. The sender and the judge share the probe
 * texts, so a change to one probe affects both. Nothing is typed until flags, session ids and
 * consent have all been settled.
 */
#include "ops/smoke.hpp"

#include <unistd.h>
#include <cmath>

#include <cstdio>
#include <iostream>
#include <set>
#include <thread>

#include "ops/cli_args.hpp"
#include "ops/drive.hpp"
#include "util/flagset.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace ops {

namespace {

// The sentence asks, in Turkish, for no reply. Neither probe may contain the other, because the
// judge searches each screen line for both.
const char* kProbeA = "tarvik_probe_a bu bir gonderim dogrulama mesajidir, yanit verme";
const char* kProbeB = "tarvik_probe_b";

// Set by runSmokeWith from --debug before the first session is tested, and read in smokeOne.
bool smokeDebug = false;

struct driveRun {
  std::string id, title, provider, state, model;
};

// A missing or non-string member gives "", where get<std::string>() on a number or null would
// throw.
std::string smokeMember(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// Only a failed request is an error. A reply without a "runs" array gives an empty list, and array
// items that are not objects are skipped.
util::Result<std::vector<driveRun>> fetchRuns() {
  json reply;
  if (auto st = driveDo("GET", "/api/agents/runs", nullptr, &reply); !st) return util::fail(st.error());
  std::vector<driveRun> runs;
  if (reply.is_object()) {
    auto it = reply.find("runs");
    if (it != reply.end() && it->is_array()) {
      for (const auto& r : *it) {
        if (!r.is_object()) continue;
        runs.push_back({smokeMember(r, "id"), smokeMember(r, "title"), smokeMember(r, "provider"),
                        smokeMember(r, "state"), smokeMember(r, "model")});
      }
    }
  }
  return runs;
}

std::vector<driveRun> mustRunsQuiet() {
  auto r = fetchRuns();
  return r ? *r : std::vector<driveRun>{};
}

// Fetches the run list again to learn the provider. When that fails, or the id is no longer
// listed, the text goes out without paste markers.
std::string smokeWrap(const std::string& id, std::string_view text) {
  for (const auto& r : mustRunsQuiet())
    if (r.id == id) return smokeWrapFor(r.provider, text);
  return std::string(text);
}

struct SmokeResult {
  bool passed = false;
  std::string detail;
  std::chrono::nanoseconds elapsed{};
};

// Sends the first probe with Enter, waits, sends the second without, then reads the screen. A
// failed send or read ends the test as a failure with its step named in the detail. The elapsed
// time includes the fixed waits, so with the default settle it is at least 1.6 s for a session
// that gets a verdict.
SmokeResult smokeOne(const std::string& id, std::chrono::nanoseconds settle) {
  auto start = std::chrono::steady_clock::now();
  auto done = [&](bool ok, std::string detail) {
    return SmokeResult{ok, std::move(detail), std::chrono::steady_clock::now() - start};
  };
  if (auto st = driveSend(id, smokeWrap(id, kProbeA), true); !st) return done(false, "write: " + st.error());
  // Gives the session time to act on Enter; a second probe typed too early could land beside a
  // first one that was still about to be submitted.
  std::this_thread::sleep_for(settle);
  if (auto st = driveSend(id, kProbeB, false); !st) return done(false, "probe: " + st.error());
  // Time for the second probe to be drawn before the screen is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto screen = driveScreen(id);
  if (!screen) return done(false, "screen: " + screen.error());
  if (smokeDebug) {
    std::string dbg = "\n--- " + id + " verdict screen ---\n" + driveTail(*screen, 14) + "\n--- end ---\n";
    std::fwrite(dbg.data(), 1, dbg.size(), stdout);
  }
  const std::string& ctrlU = driveKeyBytes().at("ctrl-u");
  SmokeVerdict v = judgeSmokeScreen(*screen);
  // Without the second probe on screen nothing can be said about the first, so this counts as a
  // failure but is worded as inconclusive. Ctrl-U is sent on this path too, since the probe may
  // have arrived without being shown.
  if (v == SmokeVerdict::NoSecondProbe) {
    (void)driveSend(id, ctrlU, false);
    return done(false, "inconclusive: second probe never appeared on screen");
  }
  (void)driveSend(id, ctrlU, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  (void)driveSend(id, driveKeyBytes().at("esc"), false);
  if (v == SmokeVerdict::Stuck) return done(false, "text stayed in the composer (Enter swallowed)");
  return done(true, "");
}

// Go's %-Ns and %-N.Ns for text counted in characters.
std::string smokePad(std::string_view s, size_t width, size_t cut = std::string::npos) {
  // Counts characters by their UTF-8 lead byte, so "é" (0xC3 0xA9) takes one column, not two. "ab"
  // with width 4 gains two spaces; a 30-character title with cut 22 keeps its first 22. Without a
  // cut, text longer than the width is returned whole.
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < s.size() && chars < cut;) {
    size_t len = 1;
    unsigned char c = (unsigned char)s[i];
    // Tested from the highest range down, because 0xF0 would also pass the two lower tests.
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    out.append(s.substr(i, len));
    i += len;
    ++chars;
  }
  while (chars < width) {
    out += ' ';
    ++chars;
  }
  return out;
}

}  // namespace

SmokeVerdict judgeSmokeScreen(std::string_view screen) {
  auto lines = util::split(screen, "\n");
  long a = -1, b = -1;
  for (long i = 0; i < long(lines.size()); ++i) {
    // Later matches overwrite earlier ones, so the lowest occurrence of each probe on the screen
    // is the one compared.
    if (lines[size_t(i)].find(kProbeA) != std::string::npos) a = i;
    if (lines[size_t(i)].find(kProbeB) != std::string::npos) b = i;
  }
  if (screen.find(kProbeB) == std::string_view::npos) return SmokeVerdict::NoSecondProbe;
  // A first probe that has left the screen, or stands below the second, skips this block and
  // counts as submitted.
  if (a >= 0 && b >= 0 && b >= a) {
    bool blankBetween = true;
    for (long i = a + 1; i < b; ++i)
      if (!util::trimSpace(lines[size_t(i)]).empty()) blankBetween = false;
    if (blankBetween) return SmokeVerdict::Stuck;
  }
  return SmokeVerdict::Submitted;
}

// The provider is compared in lower case, so "Codex" is wrapped as well. smokeOne wraps only the
// first probe; the second goes out as it is.
std::string smokeWrapFor(std::string_view provider, std::string_view text) {
  std::string p = util::toLower(provider);
  if (p == "codex" || p == "gemini" || p == "openai") return "\x1b[200~" + std::string(text) + "\x1b[201~";
  return std::string(text);
}

int runSmoke(const std::vector<std::string>& args) {
  SmokePrompt prompt;
  // Both ends must be a terminal: the question is printed to standard output and the answer read
  // from standard input.
  prompt.terminal = ::isatty(0) && ::isatty(1);
  prompt.readLine = []() -> std::optional<std::string> {
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    return line;
  };
  return runSmokeWith(args, prompt);
}

int runSmokeWith(const std::vector<std::string>& args, const SmokePrompt& prompt) {
  util::FlagSet fs("smoke");
  std::string* only = fs.stringFlag("only", "", "comma-separated providers to test (default: all AI sessions)");
  auto* settle = fs.durationFlag("settle", std::chrono::milliseconds(1200), "wait after Enter before the second probe");
  bool* noSend = fs.boolFlag("no-send", false, "inventory only \xE2\x80\x94 do not type into any session");
  bool* debug = fs.boolFlag("debug", false, "print the screen each verdict was read from");
  bool* yes = fs.boolFlag("yes", false, "type into the listed sessions without asking");
  // A value here is the exit code to stop with, before any request is made.
  if (auto code = parseCommandFlags(fs, args)) return *code;
  const std::set<std::string> ids(fs.rest().begin(), fs.rest().end());
  smokeDebug = *debug;
  auto runs = fetchRuns();
  if (!runs) {
    std::string msg = "smoke: " + runs.error() + "\n";
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    return 1;
  }
  static const std::set<std::string> ai = {"claude", "codex", "openai", "gemini", "hermes", "grok"};
  std::set<std::string> onlySet;
  // Blank items are dropped, so an unset --only leaves the set empty, which means no filter; "
  // Codex, ,gemini" gives codex and gemini.
  for (auto& item : util::split(*only, ",")) {
    std::string v = util::toLower(util::trimSpace(item));
    if (!v.empty()) onlySet.insert(v);
  }
  std::vector<driveRun> chosen;
  for (const auto& r : *runs) {
    std::string p = util::toLower(r.provider);
    // Explicit ids override both the provider list and --only, so a named session is tested
    // whatever its provider.
    if (!ids.empty()) {
      if (ids.count(r.id)) chosen.push_back(r);
      continue;
    }
    if (!ai.count(p)) continue;
    if (!onlySet.empty() && !onlySet.count(p)) continue;
    chosen.push_back(r);
  }
  auto print = [](const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  };
  // One unknown id stops the run before anything is typed, even into the ids that were found.
  for (const auto& id : ids) {
    bool found = false;
    for (const auto& r : chosen) found = found || r.id == id;
    if (!found) {
      writeErr("smoke: no session " + util::goQuote(id) + "\n");
      return 1;
    }
  }
  if (chosen.empty()) {
    print("smoke: no live AI sessions to test\n");
    return 0;
  }
  // Named sessions or --yes are consent; otherwise a person confirms.
  if (!*noSend && ids.empty() && !*yes) {
    std::string list;
    for (const auto& r : chosen)
      list += "  " + smokePad(r.id, 6) + " " + smokePad(r.provider, 9) + " " + smokePad(r.title, 40, 40) + "\n";
    // With nobody to ask, the sessions are still listed on stderr, so the caller can rerun with
    // --yes or pick ids.
    if (!prompt.terminal || !prompt.readLine) {
      writeErr("smoke: would type a probe sentence and Enter into " + std::to_string(chosen.size()) + " session(s):\n" +
               list + "smoke: no terminal to ask on; pass --yes, or the session ids to test\n");
      return 2;
    }
    print(
        "smoke types a probe sentence and Enter into each of these sessions (it may cancel what runs there\n"
        "or send a prompt to a signed-in model):\n" +
        list + "Go on? [y/N] ");
    // End of input becomes an empty answer, which counts as no, as does anything but "y" or "yes".
    auto answer = prompt.readLine();
    std::string a = answer ? util::toLower(util::trimSpace(*answer)) : "";
    if (a != "y" && a != "yes") {
      print("smoke: nothing typed\n");
      return 1;
    }
  }
  print(smokePad("id", 6) + " " + smokePad("provider", 9) + " " + smokePad("title", 22) + " submit\n");
  int failures = 0;
  for (const auto& r : chosen) {
    std::string head = smokePad(r.id, 6) + " " + smokePad(r.provider, 9) + " " + smokePad(r.title, 22, 22) + " ";
    if (*noSend) {
      print(head + "(skipped: --no-send)\n");
      continue;
    }
    SmokeResult res = smokeOne(r.id, *settle);
    if (!res.passed) ++failures;
    // Rounds to 10 ms: 1234567890 ns divided by 1e7 is 123.46, rounds to 123 and prints as 1.23 s.
    auto rounded = std::chrono::nanoseconds(int64_t(std::llround(double(res.elapsed.count()) / 1e7)) * 10000000);
    print(head + (res.passed ? "OK" : "FAIL") + " " + util::goDuration(rounded) + " " + res.detail + "\n");
  }
  if (failures > 0) {
    print("\n" + std::to_string(failures) + "/" + std::to_string(chosen.size()) + " FAIL\n");
    return 1;
  }
  print("\n" + std::to_string(chosen.size()) + "/" + std::to_string(chosen.size()) + " OK\n");
  return 0;
}

}  // namespace ops
