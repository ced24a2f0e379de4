/*
 * Holds the phrases by which a harness's screen is recognised, and reads the state marks a harness
 * writes into its terminal output. One table, built on first use from the shared phrases and the
 * built-in harnesses, serves both phrase lookups. State marks take a separate path: lastStateMark
 * parses the escape sequence and gateOfMark turns the result into a gate name, using the same
 * names as the phrase table.
 */
#include "harness/screen_phrases.hpp"

#include <algorithm>
#include <map>

#include "harness/builtin_table.hpp"
#include "util/strings.hpp"

namespace harness {
namespace {

// The order in which gates are named when a screen shows more than one.
constexpr std::string_view kGateOrder[] = {"hooks_trust", "workspace_trust", "provider_terms", "provider_auth",
                                           "provider_onboarding"};

// A gate missing from the list gets the list's length as its rank and so sorts after the known
// ones.
size_t gateRank(std::string_view gate) {
  auto it = std::find(std::begin(kGateOrder), std::end(kGateOrder), gate);
  return size_t(it - std::begin(kGateOrder));
}

// The wording of every harness's older versions and of the harnesses whose
// questions are shared: short phrases, so a narrow screen that wraps a
// question still shows one whole.
std::vector<GatePhrase> sharedGates() {
  return {
      {"hooks_trust", {"hooks need review"}, {}},
      {"workspace_trust",
       {"do you trust the files in this folder", "do you trust the contents of this project",
        "do you trust this workspace"},
       {}},
      {"provider_terms", {"terms of service & data use"}, {}},
      {"provider_terms", {}, {"terms of service", "[done]"}},
      {"provider_auth", {"enter gemini api key", "paste your api key here"}, {}},
      {"provider_auth", {"choose a login method", "select a login method", "you are currently not signed in"}, {}},
      {"provider_onboarding", {}, {"[next]", "navigate", "enter confirm"}},
  };
}

struct Table {
  // The transparent comparison lets a string_view be looked up without building a string.
  std::map<std::string, ScreenPhrases, std::less<>> byID;
  std::vector<GatePhrase> gates;
};

// Allocated once and never freed, so references handed out stay valid until the process ends.
const Table& table() {
  static const Table* t = [] {
    auto* t = new Table;
    t->gates = sharedGates();
    for (auto& m : builtinHarnesses()) {
      // The gates are copied before the next line moves the phrases away; in the other order there
      // might be nothing left to copy.
      t->gates.insert(t->gates.end(), m.Phrases.gates.begin(), m.Phrases.gates.end());
      t->byID.emplace(m.ID, std::move(m.Phrases));
    }
    // The sort has to be stable: within one gate the shared phrases stay ahead of the harnesses'
    // own.
    std::stable_sort(t->gates.begin(), t->gates.end(),
                     [](const GatePhrase& a, const GatePhrase& b) { return gateRank(a.gate) < gateRank(b.gate); });
    return t;
  }();
  return *t;
}

}  // namespace

// The caller passes text already in lower case; only the phrase is lowered here. An empty phrase
// would be found in any text, so it is refused.
bool holdsPhrase(std::string_view lowerText, std::string_view phrase) {
  if (phrase.empty()) return false;
  return lowerText.find(util::toLower(phrase)) != std::string_view::npos;
}

// Reads the last mark in the output, such as ESC "]9;state=blocked:id=startup/trust" BEL for osc
// "9". If that mark is still unfinished the answer is empty, even when an older whole one stands
// before it.
std::optional<StateMark> lastStateMark(std::string_view output, std::string_view osc) {
  if (osc.empty()) return std::nullopt;
  const std::string intro = "\x1b]" + std::string(osc) + ";";
  const size_t at = output.rfind(intro);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view body = output.substr(at + intro.size());
  // The sequence may end in BEL or in ESC "\", so either first byte closes the body.
  const size_t end = body.find_first_of("\x07\x1b");
  if (end == std::string_view::npos) return std::nullopt;  // not written whole yet
  body = body.substr(0, end);
  StateMark m;
  for (std::string_view field : util::split(std::string(body), ":")) {
    // Cut at the first "=", so a value may contain more of them.
    const size_t eq = field.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = field.substr(0, eq), value = field.substr(eq + 1);
    if (key == "state") m.state = value;
    else if (key == "kind") m.kind = value;
    else if (key == "id") m.id = value;
  }
  if (m.state.empty()) return std::nullopt;
  return m;
}

// Only a blocked state with a "startup/" id is a gate. "startup/trust" gives "workspace_trust",
// "startup/login" gives "provider_auth" and other startup ids count as onboarding. Trust is tested
// first, so an id holding both words is a trust gate.
std::string gateOfMark(const StateMark& m) {
  if (m.state != "blocked" || !m.id.starts_with("startup/")) return "";
  if (m.id.find("trust") != std::string::npos) return "workspace_trust";
  if (m.id.find("auth") != std::string::npos || m.id.find("login") != std::string::npos) return "provider_auth";
  return "provider_onboarding";
}

const std::vector<GatePhrase>& startupGatePhrases() { return table().gates; }

const ScreenPhrases& screenPhrasesFor(std::string_view harnessID) {
  // An unknown harness gets this one empty object, so the returned reference is valid in either
  // case.
  static const ScreenPhrases none;
  const auto& t = table();
  auto it = t.byID.find(harnessID);
  return it == t.byID.end() ? none : it->second;
}

}  // namespace harness
