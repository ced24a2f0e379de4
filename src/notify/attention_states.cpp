/*
 * Tracks one session's approval prompt as a small state machine. Each call of step() takes the old
 * memory, one event and the time, and returns the new memory with an action for the caller to
 * carry out. The timestamps it keeps let a later screen without a prompt be judged against an
 * approval that was reported late. Once forgettable() finds those times too old to matter, the
 * memory can be dropped.
 */
#include "notify/attention_states.hpp"

namespace notify::attention {
namespace {

bool open(State s) { return s == State::Reported || s == State::Shown; }

// A prompt seen shortly before the open approval was raised, after the last
// approval ended, on a screen that has had time to draw it.
bool seenJustBefore(const Memory& m, Time now) {
  // Zero means never seen and must be ruled out before the arithmetic. For an approval raised at
  // second 100, a prompt last seen at 75 counts (75 + 30 >= 100), one seen at 60 does not.
  if (m.promptSeenAt == Time{}) return false;
  if (m.promptSeenAt + kPromptBeforeApproval < m.raisedAt) return false;
  // A prompt seen no later than the last end belonged to the approval that ended then.
  if (m.endedAt != Time{} && m.promptSeenAt <= m.endedAt) return false;
  return now - m.raisedAt >= kPromptDrawGrace;
}

}  // namespace

Step step(const Memory& m, Event e, Time now) {
  // `next` starts as a copy, so fields an event does not touch carry over. Conditions read the old
  // `m`, writes go to `n`.
  Step out{m, Action::None};
  Memory& n = out.next;
  switch (e) {
    case Event::ScreenPrompt:
      n.promptSeenAt = now;
      n.state = open(m.state) ? State::Shown : State::Prompt;
      break;
    case Event::ScreenClear:
      // No approval is open in these states, so endedAt stays and no action is returned.
      if (m.state == State::Prompt || m.state == State::Quiet) {
        n.state = State::Quiet;
      } else if (m.state == State::Shown || seenJustBefore(m, now)) {
        // A Reported approval that fails both tests falls past this branch unchanged and waits for
        // a later event.
        n.state = State::Quiet;
        n.endedAt = now;
        out.action = Action::ResolveApprovals;
      }
      break;
    case Event::ApprovalRaised:
      n.raisedAt = now;
      // A prompt on the screen as the approval comes is its prompt.
      n.state = m.state == State::Prompt || m.state == State::Shown ? State::Shown : State::Reported;
      break;
    case Event::ApprovalEnded:
      n.state = State::Quiet;
      n.endedAt = now;
      break;
  }
  return out;
}

bool forgettable(const Memory& m, Time now) {
  if (m.state != State::Quiet) return false;
  // The comparison is strict: a time exactly 30 seconds old still keeps the memory.
  auto old = [&](Time t) { return t == Time{} || now - t > kPromptBeforeApproval; };
  return old(m.promptSeenAt) && old(m.endedAt) && old(m.raisedAt);
}

const char* name(State s) {
  switch (s) {
    case State::Quiet: return "quiet";
    case State::Prompt: return "prompt";
    case State::Reported: return "reported";
    case State::Shown: return "shown";
  }
  return "?";
}

const char* name(Event e) {
  switch (e) {
    case Event::ScreenPrompt: return "screen_prompt";
    case Event::ScreenClear: return "screen_clear";
    case Event::ApprovalRaised: return "approval_raised";
    case Event::ApprovalEnded: return "approval_ended";
  }
  return "?";
}

}  // namespace notify::attention
