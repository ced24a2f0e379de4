/*
 * Finds the question a transcript still has open, turns chosen option indexes into key presses and
 * types them into the session. pendingChatQuestion supplies the question, chatQuestionKeySteps
 * checks the answers against it and yields one string of keys per item, and submitQuestionKeys
 * claims the answer id before typing those strings on a background thread. The shell prompt test
 * is a separate check on the screen text, telling whether keys would reach a shell instead of the
 * harness.
 */
#include "chat/chat_questions.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "chat/transcript_pages.hpp"
#include "session/session.hpp"
#include "session/submit_claims.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"
#include "util/thread_guard.hpp"

namespace chat {

bool screenEndsAtShellPrompt(std::string_view screen) {
  // `last` below is a view into this copy, so the copy must outlive every use of it.
  std::string text = util::replaceAll(screen, "\r", "");
  std::string_view last;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!util::trimSpace(line).empty()) last = util::trimSpace(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (last.empty()) return false;
  if (last.starts_with("PS ") && last.ends_with(">")) return true;
  auto isAlpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (last.size() >= 3 && isAlpha(last[0]) && last[1] == ':' && last.find('\\') != std::string_view::npos &&
      last.ends_with(">"))
    return true;
  bool sigil = last.ends_with("$") || last.ends_with("#");
  // A bare "$" or "#" at the end is too common in ordinary output, so a user or path mark is
  // needed as well: "me@box:~$" matches, "total 5$" does not.
  if (sigil && (last.find('@') != std::string_view::npos || last.find(":~") != std::string_view::npos ||
                last.find(":/") != std::string_view::npos))
    return true;
  // bash's built-in prompt of a session without a profile: bash-5.2$, sh-5.2#.
  static const RE2 bare(R"(^[A-Za-z][A-Za-z0-9_]*-[0-9][0-9.]*[$#]$)");
  return RE2::FullMatch(re2::StringPiece(last.data(), last.size()), bare);
}

bool chatHarnessAtShellPrompt(const std::shared_ptr<session::Session>& s) {
  if (!s) return false;
  std::optional<std::string> screen = s->screenText();
  if (!screen) return false;
  return screenEndsAtShellPrompt(*screen);
}

pendingQuestion pendingChatQuestion(const std::string& path) {
  auto range = parseTranscriptRange(path, 0, 0, 0);
  // An error counts only when no turns were read; otherwise the search goes on with the turns that
  // were.
  if (!range.error.empty() && range.turns.empty()) return {std::nullopt, range.error};
  std::map<std::string, chatQuestion> open;
  std::vector<std::string> order;
  for (auto& t : range.turns) {
    if (t.role == "question" && t.question) {
      open[t.question->id] = *t.question;
      order.push_back(t.question->id);
    } else if (t.role == "question_result") {
      open.erase(t.questionID);
    }
  }
  // Searches from the newest question back, skipping answered ones: after Q1, Q2 and a result for
  // Q2, the answer is Q1.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    auto f = open.find(*it);
    if (f != open.end()) return {f->second, ""};
  }
  return {};
}

std::optional<std::vector<std::string>> chatQuestionKeySteps(const std::optional<chatQuestion>& q,
                                                             const std::vector<std::vector<int64_t>>& answers) {
  if (!q || q->items.empty() || answers.size() != q->items.size()) return std::nullopt;
  std::vector<std::string> steps;
  for (size_t i = 0; i < q->items.size(); ++i) {
    const auto& item = q->items[i];
    std::vector<int64_t> idx;
    for (int64_t v : answers[i])
      if (v >= 0 && v < int64_t(item.options.size())) idx.push_back(v);
    std::sort(idx.begin(), idx.end());
    idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
    // Indexes outside the options were dropped and duplicates merged before this test. An item
    // left with no choice, or a single-choice item with several, rejects the whole answer, so no
    // partial key list is returned.
    if (idx.empty() || (!item.multiSelect && idx.size() != 1)) return std::nullopt;
    std::string step;
    // The keys assume the highlight starts on the first option. Sorted indexes let it move only
    // downwards: choices 2 and 0 of a multi-select item give space, down, down, space, enter.
    int64_t cursor = 0;
    for (int64_t v : idx) {
      for (; cursor < v; ++cursor) step += kKeyDown;
      if (item.multiSelect) step += kKeySpace;
    }
    step += kKeyEnter;
    steps.push_back(std::move(step));
  }
  return steps;
}

std::string submitQuestionKeys(const std::shared_ptr<session::Session>& s, const std::string& clientAnswerID,
                               std::vector<std::string> steps, std::chrono::milliseconds gap) {
  auto claimed = util::now();
  // Claiming comes before typing, so a repeated request with the same id gets "duplicate" and does
  // not type the keys again.
  std::string status = s->claimSubmit(clientAnswerID, claimed);
  if (status == session::kSubmitDuplicatePending || status == session::kSubmitDuplicateSent)
    return std::string(session::kSubmitDuplicate);
  if (status != session::kSubmitAccepted) return status;
  // The detached thread outlives this call, so it owns the steps and holds a shared pointer that
  // keeps the session alive.
  std::thread(util::guarded("chat question keys", [s, clientAnswerID, steps = std::move(steps), gap, claimed] {
    try {
      s->typeSteps(steps, gap);
      // The claim table keeps milliseconds from claim to the last key, as it
      // does for a message's Enter.
      s->submits().markSent(clientAnswerID,
                            std::chrono::duration_cast<std::chrono::milliseconds>(util::now() - claimed).count());
    } catch (const std::exception& e) { util::logf("chat: question answer typing failed: %s", e.what()); }
  })).detach();
  return status;
}

}  // namespace chat
