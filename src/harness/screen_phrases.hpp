#pragma once
// What a harness says on its screen, as data: the words that tell the host
// it waits at a start-up question, asks for a permission, asks any other
// question, or only shows its own status bar, and the keys that answer a
// permission prompt. Each CLI words these differently, and each new version
// may change them: they live with the harness's manifest, not in the code
// that reads screens. Phrases are matched without regard to case, as parts
// of the emulator's plain screen text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

// A start-up question that stops a run before its task ("workspace_trust").
struct GatePhrase {
  std::string gate;
  // Any one of these on the screen; all of `together` on it.
  std::vector<std::string> any;
  std::vector<std::string> together;
  bool operator==(const GatePhrase&) const = default;
};

// A permission prompt. Its question line starts with `question`; the tool
// it asks for is named in a header line above it (between `headerPrefix`
// and `headerSuffix`, the header's first word when no suffix is given), in
// brackets in the question itself, or else is `tool`; the command is the
// line that starts with `commandMark`, else the line below the header.
struct ApprovalPhrase {
  std::string question;
  std::string tool;
  std::string headerPrefix;
  std::string headerSuffix;
  std::string commandMark;
  bool operator==(const ApprovalPhrase&) const = default;
};

struct ScreenPhrases {
  std::vector<GatePhrase> gates;
  std::vector<ApprovalPhrase> approvals;
  // Question lines of the harness's other questions (a choice it offers
  // once, a setting it asks about).
  std::vector<std::string> questions;
  // Parts of lines that are only the harness's own chrome (its status bar,
  // its key hints): never a reply.
  std::vector<std::string> statusBars;
  // How the harness marks the user's lines on its screen ("› " for Codex):
  // its input box is the lowest line that starts so, the user's last
  // message the one above it, and the answer lies between them.
  std::string promptMark;
  // The keys that answer a permission prompt.
  std::string approveKey;
  std::string denyKey;
  // The number of the OSC sequence in which the harness writes its own
  // state into its output ("7501" for Codex), "" when it writes none.
  std::string stateMark;
  bool operator==(const ScreenPhrases&) const = default;
};

// A harness's own word on its state, from the last such sequence in its
// output ("ESC ] 7501 ; state=blocked:app=codex:kind=permission:id=startup/trust ST").
struct StateMark {
  std::string state;  // "idle", "working", "blocked", "done"
  std::string kind;   // "permission", ...
  std::string id;     // "startup/trust", ...
};
std::optional<StateMark> lastStateMark(std::string_view output, std::string_view osc);

// The start-up gate a state mark stands for ("" when it is none): a blocked
// state of the harness's own start-up.
std::string gateOfMark(const StateMark& m);

// Whether `lowerText` (already lower-cased) holds `phrase`, lower-cased.
bool holdsPhrase(std::string_view lowerText, std::string_view phrase);

// The start-up gates every harness's screen is read for: the wording of
// today's Claude Code, Codex and Gemini CLI and of their older versions. A
// screen may belong to any harness (a launch line names any program), so
// the gates of all are looked for.
const std::vector<GatePhrase>& startupGatePhrases();

// The phrases of a built-in harness (empty for any other id). Read from a
// table built once; no registry lookup, no health probe.
const ScreenPhrases& screenPhrasesFor(std::string_view harnessID);

}  // namespace harness
