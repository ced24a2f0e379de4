#pragma once
// What the host believes about one session's permission prompt: whether an
// approval is open, and whether its prompt has been seen on the screen. One
// enum, one pure step: no lock, no clock, no notifier. The notifier keeps
// one Memory per session under its lock, feeds it what the screen watcher
// saw and what happened to the session's approvals, and carries out the
// action it gets back.
//
// An approval ends by one rule here: its prompt was on the screen and is
// gone (answered at the PC or here). A report may come before its prompt is
// drawn (Gemini CLI) or seconds after it (Claude Code's notification, after
// a quick answer): a prompt seen shortly before the report, after the last
// approval ended, counts as seen, once the report is old enough for the
// prompt to have been drawn.
#include <chrono>
#include <cstdint>

#include "util/clock.hpp"

namespace notify::attention {

using Time = util::SteadyTime;

// How long before an approval's report a prompt seen on the screen still
// belongs to it.
inline constexpr std::chrono::seconds kPromptBeforeApproval{30};
// A harness may report its prompt before drawing it: until an approval is
// this old, a screen without a prompt proves nothing.
inline constexpr std::chrono::seconds kPromptDrawGrace{3};

enum class State : uint8_t {
  Quiet,     // no approval open, no prompt on the screen
  Prompt,    // a prompt on the screen, no approval open
  Reported,  // an approval open; its prompt not seen since it was raised
  Shown,     // an approval open and its prompt on the screen
};
inline constexpr State kStates[] = {State::Quiet, State::Prompt, State::Reported, State::Shown};

enum class Event : uint8_t {
  ScreenPrompt,    // the screen watcher saw a prompt
  ScreenClear,     // the screen watcher saw none
  ApprovalRaised,  // an approval of the session was recorded
  ApprovalEnded,   // its approvals ended otherwise (answered here, a hook, dismissed, expired)
};
inline constexpr Event kEvents[] = {Event::ScreenPrompt, Event::ScreenClear, Event::ApprovalRaised,
                                    Event::ApprovalEnded};

enum class Action : uint8_t {
  None,
  ResolveApprovals,  // the prompt is gone: the session's open approvals are answered
};

struct Memory {
  State state = State::Quiet;
  Time raisedAt{};      // when the open approval was raised
  Time promptSeenAt{};  // when a prompt was last on the screen (zero: never)
  Time endedAt{};       // when the session's approvals last ended (zero: never)
  bool operator==(const Memory&) const = default;
};

struct Step {
  Memory next;
  Action action = Action::None;
};

Step step(const Memory& m, Event e, Time now);

// Whether the memory says nothing any more (quiet, and every time it keeps
// older than the windows): it may be forgotten.
bool forgettable(const Memory& m, Time now);

const char* name(State s);
const char* name(Event e);

}  // namespace notify::attention
