#pragma once
// What a session's screen says, read with its harness's phrases (the data
// of its manifest): a permission prompt with the tool and command it names,
// any other question, or only the harness's status bar. Pure functions of
// the screen text; they may run on any thread.
#include <optional>
#include <string>
#include <string_view>

#include "harness/screen_phrases.hpp"

namespace notify {

// A permission prompt on the screen.
struct ApprovalPrompt {
  std::string question;  // its question line, as shown
  std::string tool;      // the tool it asks for ("" when the screen names none)
  std::string command;   // the command it would run ("" when none is shown)
};

// The lowest permission prompt of the harness on the screen, if any.
std::optional<ApprovalPrompt> approvalOnScreen(const harness::ScreenPhrases& p, std::string_view screen);

// Whether the screen waits for the user: any prompt the shared expression
// knows, or a question or permission prompt of the harness.
bool asksOnScreen(const harness::ScreenPhrases& p, std::string_view screen);

// The question block the screen shows, as the question excerpt reads it;
// a question of the harness that the shared expression does not know is
// quoted from its own line on.
std::string questionText(const harness::ScreenPhrases& p, std::string_view screen, size_t maxChars);

// The answer on a screen of a harness that marks the user's lines: the
// lines between the user's last message and the input box below it, without
// the harness's status lines, at most the last 5, cut to `maxChars`. ""
// when the screen shows no message of the user (a harness that has just
// started, or restarted); nullopt for a harness without a mark.
std::optional<std::string> screenReply(const harness::ScreenPhrases& p, std::string_view screen, size_t maxChars);

// The text without the lines that are only the harness's status bar or key
// hints (the lines are kept in order; stripped of escape sequences).
std::string withoutStatusBars(const harness::ScreenPhrases& p, std::string_view text);

}  // namespace notify
