// A session's attention machine: every state and event as a table, the
// windows of a report that comes before or after its prompt, and scripted
// days of prompts stepped through without a notifier, a thread or a timer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "notify/attention_states.hpp"

namespace notify::attention {
namespace {

using namespace std::chrono_literals;

const Time t0 = Time{} + 1h;

Memory in(State s) {
  Memory m;
  m.state = s;
  if (s == State::Reported || s == State::Shown) m.raisedAt = t0;
  return m;
}

TEST(AttentionStates, EveryStateAndEvent) {
  struct Row {
    State from;
    Event e;
    State to;
    Action action;
  } rows[] = {
      {State::Quiet, Event::ScreenPrompt, State::Prompt, Action::None},
      {State::Quiet, Event::ScreenClear, State::Quiet, Action::None},
      {State::Quiet, Event::ApprovalRaised, State::Reported, Action::None},
      {State::Quiet, Event::ApprovalEnded, State::Quiet, Action::None},
      {State::Prompt, Event::ScreenPrompt, State::Prompt, Action::None},
      {State::Prompt, Event::ScreenClear, State::Quiet, Action::None},
      // The prompt on the screen as the report comes is the report's.
      {State::Prompt, Event::ApprovalRaised, State::Shown, Action::None},
      {State::Prompt, Event::ApprovalEnded, State::Quiet, Action::None},
      {State::Reported, Event::ScreenPrompt, State::Shown, Action::None},
      // Nothing seen before the report: a clear screen proves nothing.
      {State::Reported, Event::ScreenClear, State::Reported, Action::None},
      {State::Reported, Event::ApprovalRaised, State::Reported, Action::None},
      {State::Reported, Event::ApprovalEnded, State::Quiet, Action::None},
      {State::Shown, Event::ScreenPrompt, State::Shown, Action::None},
      // Seen, then gone: answered, wherever that was.
      {State::Shown, Event::ScreenClear, State::Quiet, Action::ResolveApprovals},
      {State::Shown, Event::ApprovalRaised, State::Shown, Action::None},
      {State::Shown, Event::ApprovalEnded, State::Quiet, Action::None},
  };
  // The table covers every pair.
  ASSERT_EQ(std::size(rows), std::size(kStates) * std::size(kEvents));
  for (State s : kStates)
    for (Event e : kEvents) {
      int found = 0;
      for (const auto& r : rows) found += r.from == s && r.e == e;
      EXPECT_EQ(found, 1) << name(s) << " " << name(e);
    }
  for (const auto& r : rows) {
    const Time now = t0 + 10s;
    Step st = step(in(r.from), r.e, now);
    EXPECT_EQ(st.next.state, r.to) << name(r.from) << " " << name(r.e);
    EXPECT_EQ(st.action, r.action) << name(r.from) << " " << name(r.e);
    if (r.e == Event::ScreenPrompt) { EXPECT_EQ(st.next.promptSeenAt, now); }
    if (r.e == Event::ApprovalRaised) { EXPECT_EQ(st.next.raisedAt, now); }
    if (r.e == Event::ApprovalEnded || r.action == Action::ResolveApprovals) { EXPECT_EQ(st.next.endedAt, now); }
  }
}

// A report that names a prompt already answered (seen just before it, after
// the last approval ended) ends once the screen had time to draw it; one
// whose prompt was seen long before, or belonged to the approval before, does
// not.
TEST(AttentionStates, APromptSeenJustBeforeTheReportCounts) {
  struct Case {
    const char* what;
    std::chrono::seconds seenBefore;   // the prompt, this long before the report
    std::chrono::seconds endedBefore;  // the last approval's end (0: none)
    std::chrono::seconds clearAfter;   // the clear screen, this long after the report
    bool ends;
  } cases[] = {
      {"answered before a late report", 5s, 0s, 3s, true},
      {"... but the report is too new", 5s, 0s, 2s, false},
      {"seen too long before", 31s, 0s, 5s, false},
      {"seen exactly at the window", 30s, 0s, 5s, true},
      {"the prompt of the approval before", 6s, 5s, 5s, false},
      {"seen after the approval before ended", 5s, 6s, 5s, true},
  };
  for (const auto& c : cases) {
    const Time report = t0 + 60s;
    Memory m;
    if (c.endedBefore.count()) m.endedAt = report - c.endedBefore;
    m = step(m, Event::ScreenPrompt, report - c.seenBefore).next;
    m = step(m, Event::ScreenClear, report - c.seenBefore + 1s).next;
    m = step(m, Event::ApprovalRaised, report).next;
    ASSERT_EQ(m.state, State::Reported) << c.what;
    Step st = step(m, Event::ScreenClear, report + c.clearAfter);
    EXPECT_EQ(st.action == Action::ResolveApprovals, c.ends) << c.what;
    EXPECT_EQ(st.next.state, c.ends ? State::Quiet : State::Reported) << c.what;
  }
}

// What the screen watcher and the hooks report over a few prompts, stepped
// in order: the actions are the approvals that ended by their screens.
TEST(AttentionStates, ScriptedPrompts) {
  struct Beat {
    int at;  // seconds
    Event e;
  };
  struct Script {
    const char* what;
    std::vector<Beat> beats;
    std::vector<int> resolvedAt;
    State last;
  } scripts[] = {
      {"seen, then reported by a hook, then answered at the PC",
       {{0, Event::ScreenPrompt}, {6, Event::ApprovalRaised}, {7, Event::ScreenPrompt}, {9, Event::ScreenClear}},
       {9},
       State::Quiet},
      {"reported before it is drawn, shown, cancelled",
       {{0, Event::ApprovalRaised}, {1, Event::ScreenClear}, {2, Event::ScreenPrompt}, {4, Event::ScreenClear}},
       {4},
       State::Quiet},
      {"approved from the phone; the next prompt reported before it is drawn",
       {{0, Event::ScreenPrompt},
        {0, Event::ApprovalRaised},
        {1, Event::ApprovalEnded},
        {2, Event::ScreenClear},
        {3, Event::ApprovalRaised},
        {4, Event::ScreenClear},
        {8, Event::ScreenClear}},
       {},
       State::Reported},
      {"answered quickly, reported late",
       {{0, Event::ScreenPrompt},
        {1, Event::ScreenClear},
        {6, Event::ApprovalRaised},
        {7, Event::ScreenClear},
        {9, Event::ScreenClear}},
       {9},
       State::Quiet},
  };
  for (const auto& sc : scripts) {
    Memory m;
    std::vector<int> resolved;
    for (const auto& b : sc.beats) {
      Step st = step(m, b.e, t0 + std::chrono::seconds(b.at));
      if (st.action == Action::ResolveApprovals) resolved.push_back(b.at);
      m = st.next;
    }
    EXPECT_EQ(resolved, sc.resolvedAt) << sc.what;
    EXPECT_EQ(m.state, sc.last) << sc.what;
  }
}

TEST(AttentionStates, OnlyAQuietOldMemoryIsForgotten) {
  Memory m;
  EXPECT_TRUE(forgettable(m, t0));
  m = step(m, Event::ScreenPrompt, t0).next;
  m = step(m, Event::ScreenClear, t0 + 1s).next;
  EXPECT_FALSE(forgettable(m, t0 + 20s));  // its prompt may still be reported
  EXPECT_TRUE(forgettable(m, t0 + 31s));
  m = step(m, Event::ApprovalRaised, t0 + 40s).next;
  EXPECT_FALSE(forgettable(m, t0 + 1h));
}

}  // namespace
}  // namespace notify::attention
