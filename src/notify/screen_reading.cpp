#include "notify/screen_reading.hpp"

#include <algorithm>
#include <vector>

#include "notify/excerpts.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace notify {
namespace {

// How far above its question line a prompt names its tool and command.
constexpr size_t kPromptReach = 12;
// How many lines under a question's own line its text may take.
constexpr size_t kQuestionLines = 5;

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && util::equalFold(s.substr(0, prefix.size()), prefix);
}

bool endsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && util::equalFold(s.substr(s.size() - suffix.size()), suffix);
}

std::string firstWord(std::string_view s) {
  s = util::trimSpace(s);
  size_t end = s.find_first_of(" \t");
  return std::string(s.substr(0, end));
}

// The word in brackets in a question ("Allow execution of [Shell]?").
std::string bracketed(std::string_view q) {
  size_t a = q.find('['), b = q.find(']');
  if (a == std::string_view::npos || b == std::string_view::npos || b <= a + 1) return "";
  return std::string(q.substr(a + 1, b - a - 1));
}

// The prompt of one phrase whose question is on line `q` of `lines`.
// `lines` are unframed; `raw` as on the screen (a rule unframes to nothing).
ApprovalPrompt readPrompt(const harness::ApprovalPhrase& ph, const std::vector<std::string>& lines,
                          const std::vector<std::string>& raw, size_t q) {
  ApprovalPrompt out;
  out.question = lines[q];
  const size_t top = q >= kPromptReach ? q - kPromptReach : 0;
  // The header that names the tool, nearest the question first.
  size_t header = lines.size();
  if (!ph.headerPrefix.empty() || !ph.headerSuffix.empty()) {
    for (size_t i = q; i-- > top;) {
      const std::string& l = lines[i];
      if (l.empty() || !startsWithFold(l, ph.headerPrefix) || !endsWithFold(l, ph.headerSuffix)) continue;
      if (l.size() <= ph.headerPrefix.size() + ph.headerSuffix.size()) continue;
      std::string_view mid = std::string_view(l).substr(ph.headerPrefix.size());
      mid = util::trimSpace(mid.substr(0, mid.size() - ph.headerSuffix.size()));
      // A header names its tool in one word ("Bash command"); a sentence
      // that happens to end the same way ("Run the build command") is the
      // prompt's description.
      if (!ph.headerSuffix.empty() && mid.find(' ') != std::string_view::npos) continue;
      out.tool = ph.headerSuffix.empty() ? firstWord(mid) : std::string(mid);
      header = i;
      break;
    }
  }
  if (out.tool.empty()) out.tool = bracketed(out.question);
  if (out.tool.empty()) out.tool = ph.tool;
  if (!ph.commandMark.empty()) {
    // Below the question first (Codex), then above it.
    for (size_t i = q + 1; i < lines.size() && i <= q + kPromptReach && out.command.empty(); ++i)
      if (lines[i].starts_with(ph.commandMark)) out.command = util::trimSpace(lines[i].substr(ph.commandMark.size()));
    for (size_t i = q; i-- > top && out.command.empty();)
      if (lines[i].starts_with(ph.commandMark)) out.command = util::trimSpace(lines[i].substr(ph.commandMark.size()));
  } else if (header < lines.size()) {
    // The line under the header, or, when a rule follows it, the first line
    // inside the rules (Claude Code frames the command, with its description
    // above; Gemini CLI repeats it in a box).
    size_t from = header + 1;
    for (size_t i = header + 1; i < q; ++i) {
      if (lines[i].empty() && !util::trimSpace(raw[i]).empty()) {
        from = i + 1;
        break;
      }
    }
    for (size_t i = from; i < q; ++i) {
      if (!lines[i].empty()) {
        out.command = lines[i];
        break;
      }
    }
  }
  return out;
}

}  // namespace

std::optional<ApprovalPrompt> approvalOnScreen(const harness::ScreenPhrases& p, std::string_view screen) {
  if (p.approvals.empty()) return std::nullopt;
  const std::vector<std::string> raw = strippedLines(screen);
  std::vector<std::string> lines;
  for (const auto& l : raw) lines.push_back(unframedLine(l));
  for (size_t i = lines.size(); i-- > 0;) {
    for (const auto& ph : p.approvals) {
      if (!ph.question.empty() && startsWithFold(lines[i], ph.question)) return readPrompt(ph, lines, raw, i);
    }
  }
  return std::nullopt;
}

bool asksOnScreen(const harness::ScreenPhrases& p, std::string_view screen) {
  if (promptOnScreen(screen)) return true;
  if (p.questions.empty() && p.approvals.empty()) return false;
  const std::string lower = util::toLower(screen);
  for (const auto& q : p.questions)
    if (harness::holdsPhrase(lower, q)) return true;
  for (const auto& a : p.approvals)
    if (harness::holdsPhrase(lower, a.question)) return true;
  return false;
}

std::string questionText(const harness::ScreenPhrases& p, std::string_view screen, size_t maxChars) {
  if (std::string text = questionNotificationExcerpt(screen, maxChars); !text.empty()) return text;
  std::vector<std::string> lines = strippedLines(screen);
  for (size_t i = lines.size(); i-- > 0;) {
    const std::string lower = util::toLower(lines[i]);
    for (const auto& q : p.questions) {
      const size_t at = lower.find(util::toLower(q));
      if (q.empty() || at == std::string::npos) continue;
      std::string out = unframedLine(lines[i].substr(at));
      for (size_t j = i + 1; j < lines.size() && j <= i + kQuestionLines; ++j) {
        std::string l = unframedLine(lines[j]);
        if (!l.empty()) out += " " + l;
      }
      return std::string(util::firstRunes(out, maxChars));
    }
  }
  return "";
}

std::optional<std::string> screenReply(const harness::ScreenPhrases& p, std::string_view screen, size_t maxChars) {
  if (p.promptMark.empty()) return std::nullopt;
  std::vector<std::string> lines = strippedLines(screen);
  std::vector<size_t> marked;
  const std::string_view bare = util::trimSpace(p.promptMark);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string l = unframedLine(lines[i]);
    if (l.starts_with(p.promptMark) || l == bare) marked.push_back(i);
  }
  if (marked.size() < 2) return std::string();
  const size_t box = marked.back(), echo = marked[marked.size() - 2];
  std::vector<std::string> kept;
  for (size_t i = echo + 1; i < box; ++i) {
    std::string l = unframedLine(lines[i]);
    const std::string lower = util::toLower(l);
    if (l.empty() || std::any_of(p.statusBars.begin(), p.statusBars.end(),
                                 [&](const std::string& bar) { return harness::holdsPhrase(lower, bar); }))
      continue;
    kept.push_back(std::move(l));
  }
  std::string out;
  for (size_t i = kept.size() > 5 ? kept.size() - 5 : 0; i < kept.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += kept[i];
  }
  return std::string(util::firstRunes(out, maxChars));
}

std::string withoutStatusBars(const harness::ScreenPhrases& p, std::string_view text) {
  std::vector<std::string> lines = strippedLines(text);
  std::string out;
  for (const auto& l : lines) {
    const std::string lower = util::toLower(l);
    if (std::any_of(p.statusBars.begin(), p.statusBars.end(),
                    [&](const std::string& bar) { return harness::holdsPhrase(lower, bar); }))
      continue;
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

}  // namespace notify
