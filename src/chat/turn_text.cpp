/*
 * Holds the text rules behind the turns: what a content list says, which tool hint or question it
 * carries, which user texts come from the harness, and how reasoning is shortened and titled. The
 * functions keep no state and return owned strings, so their results outlive the record's views.
 * Lists are walked in document order, and elements of the wrong kind are skipped rather than
 * treated as errors. Lengths are limited in code points, not bytes, so a cut cannot split a UTF-8
 * character.
 */
#include "chat/turn_text.hpp"

#include <cstring>

#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace chat {
namespace {
// Where the first line ends ("\r" or "\n"), or npos. Two memchr passes:
// string_view::find_first_of tests every byte against the set one by one.
size_t lineBreak(std::string_view s) {
  const void* n = std::memchr(s.data(), '\n', s.size());
  size_t end = n ? size_t(static_cast<const char*>(n) - s.data()) : s.size();
  // The second search stops at the newline already found, so the earlier of the two wins. In
  // "ab\r\ncd" the newline is at 3, the search covers 0 to 2, and the result is 2.
  const void* r = std::memchr(s.data(), '\r', end);
  if (r) return size_t(static_cast<const char*>(r) - s.data());
  return n ? end : std::string_view::npos;
}

std::string_view firstLine(std::string_view s) {
  size_t i = lineBreak(s);
  return i == std::string_view::npos ? s : s.substr(0, i);
}

// Code points of text that came out of a JSON reader, and so is valid UTF-8:
// every byte but a continuation byte starts one.
size_t runes(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The first `count` code points (all of `s` when it has no more).
std::string_view leadingRunes(std::string_view s, size_t count) {
  // A string never has more code points than bytes, so a string this short needs no scan.
  if (s.size() <= count) return s;
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // The cut is made where the next code point starts. For "aéb" with count 2, the bytes at 0 and
    // 1 start the first two, byte 2 continues, and the cut at 3 gives "aé".
    if (seen == count) return s.substr(0, i);
    ++seen;
  }
  return s;
}

std::string collapseSpace(std::string_view s) { return util::join(util::fields(s), " "); }
}  // namespace

contentText blockText(const recordContent& content) {
  contentText out;
  if (content.kind == jkind::string) {
    out.text = std::string(content.text);
    return out;
  }
  if (content.kind != jkind::array) return out;
  bool sawTool = false, appended = false;
  for (const recordBlock& b : content.blocks) {
    if (b.kind != jkind::object) continue;
    // A block whose type is missing or is not a text has an empty type here and is read as text.
    if (b.type == "text" || b.type == "input_text" || b.type == "output_text" || b.type.empty()) {
      if (!util::isBlank(b.text)) {
        if (appended) out.text += '\n';
        out.text += b.text;
        appended = true;
      }
    } else if (b.type == "tool_use") {
      sawTool = true;
      if (out.tool.empty() && !b.name.empty()) out.tool = std::string(b.name);
    } else if (b.type == "tool_result") {
      sawTool = true;
      if (b.isError) out.error = true;
    }
  }
  // Any visible text makes this false. A tool call beside "ok" is a message that names a tool,
  // while a tool call beside a blank text block is still tool-only.
  out.toolOnly = sawTool && !appended;
  return out;
}

// Returns the first usable question call: one with an id and at least one item that has both a
// prompt and a labelled option. A call that falls short is passed over and the search goes on to
// the next block.
std::optional<chatQuestion> questionFromContent(const recordContent& content) {
  if (content.kind != jkind::array) return std::nullopt;
  for (const recordBlock& b : content.blocks) {
    if (b.kind != jkind::object || b.type != "tool_use" || b.name != "AskUserQuestion") continue;
    chatQuestion q;
    q.id = std::string(util::trimSpace(b.id));
    for (const recordQuestion& rq : b.input.questions) {
      if (!rq.isObject) continue;
      chatQuestionItem item;
      item.prompt = std::string(util::trimSpace(rq.question));
      item.header = std::string(util::trimSpace(rq.header));
      item.multiSelect = rq.multiSelect;
      for (const recordOption& o : rq.options) {
        if (!o.isObject) continue;
        chatQuestionOption opt{std::string(util::trimSpace(o.label)), std::string(util::trimSpace(o.description))};
        // The label is required, but an option with an empty description is kept.
        if (!opt.label.empty()) item.options.push_back(std::move(opt));
      }
      if (!item.prompt.empty() && !item.options.empty()) q.items.push_back(std::move(item));
    }
    if (!q.id.empty() && !q.items.empty()) return q;
  }
  return std::nullopt;
}

// Collects the ids of results from any tool, in order and with duplicates kept. The caller
// compares them with the questions it has seen.
std::vector<std::string> questionResultIDs(const recordContent& content) {
  std::vector<std::string> ids;
  if (content.kind != jkind::array) return ids;
  for (const recordBlock& b : content.blocks) {
    if (b.kind != jkind::object || b.type != "tool_result") continue;
    std::string_view id = util::trimSpace(b.toolUseID);
    if (!id.empty()) ids.emplace_back(id);
  }
  return ids;
}

// Takes the first member that is not blank, in this order: description, a path, query or pattern,
// url, then command or prompt. The tool's name plays no part in the choice.
std::string toolHint(std::string_view, const recordToolInput& in) {
  if (!in.isObject) return "";
  std::string hint;
  auto pick = [&]() -> bool {
    if (!util::isBlank(in.description)) {
      hint = util::trimSpace(in.description);
      return true;
    }
    for (std::string_view p : {in.filePath, in.path, in.notebookPath}) {
      if (util::isBlank(p)) continue;
      std::string_view t = util::trimSpace(p);
      size_t sep = t.find_last_of("/\\");
      // "src/a.cpp" becomes "a.cpp". A path ending in a separator, such as "src/lib/", has no name
      // after it and is kept whole.
      if (sep != std::string_view::npos && sep + 1 < t.size()) t = t.substr(sep + 1);
      hint = t;
      return true;
    }
    for (std::string_view p : {in.query, in.pattern}) {
      if (util::isBlank(p)) continue;
      hint = util::trimSpace(p);
      return true;
    }
    if (!util::isBlank(in.url)) {
      std::string_view t = util::trimSpace(in.url);
      if (size_t s = t.find("://"); s != std::string_view::npos) t = t.substr(s + 3);
      // Keeps the host and drops the path. When a slash comes first there is no host, and cutting
      // at 0 would leave an empty hint, so the text stays as it is.
      if (size_t slash = t.find('/'); slash != std::string_view::npos && slash > 0) t = t.substr(0, slash);
      hint = t;
      return true;
    }
    for (std::string_view p : {in.command, in.prompt}) {
      if (util::isBlank(p)) continue;
      hint = util::trimSpace(p);
      return true;
    }
    return false;
  };
  if (!pick()) return "";
  hint = collapseSpace(hint);
  // The ellipsis counts towards the limit: 96 code points stay untouched, while 97 become 95 plus
  // the ellipsis, again 96.
  if (runes(hint) > 96) hint = std::string(leadingRunes(hint, 95)) + "…";
  return hint;
}

std::string blockTextHint(const recordContent& content) {
  std::string hint;
  if (content.kind != jkind::array) return hint;
  for (const recordBlock& b : content.blocks) {
    if (b.kind != jkind::object || b.type != "tool_use") continue;
    // A later call with a hint replaces an earlier one, so the last hint in the list wins; calls
    // without a hint change nothing.
    if (std::string h = toolHint(b.name, b.input); !h.empty()) hint = std::move(h);
  }
  return hint;
}

bool harnessInjected(const transcriptRecord& rec) { return rec.isMeta || !util::isBlank(rec.sourceToolUseID); }

// Matches only at the start of the trimmed text and is case-sensitive, so a user who mentions one
// of these markers mid-sentence keeps the message.
bool harnessPlumbing(std::string_view text) {
  static constexpr std::string_view kPrefixes[] = {
      "<local-command-caveat>",
      "<bash-input>",
      "<bash-stdout>",
      "<bash-stderr>",
      "<system-reminder>",
      "<task-notification>",
      "<command-name>",
      "<command-message>",
      "<local-command-stdout>",
      "<user-prompt-submit-hook>",
      "Base directory for this skill:",
      "# AGENTS.md instructions",
      "<INSTRUCTIONS>",
      "<permissions>",
      "<user_instructions>",
      "<user_info>",
      "[CONTEXT COMPACTION",
      "[Continuing toward your standing goal]",
      "[Your active task list was preserved",
      "[Image: original ",
  };
  std::string_view t = util::trimSpace(text);
  for (std::string_view p : kPrefixes)
    if (t.starts_with(p)) return true;
  return false;
}

// Without the opening tag the text comes back unchanged, not even trimmed. With it, whatever
// stands before the tag is dropped, and a missing closing tag means the query runs to the end.
std::string unwrapUserQuery(std::string_view text) {
  std::string_view t = util::trimSpace(text);
  static constexpr std::string_view kOpen = "<user_query>", kClose = "</user_query>";
  size_t i = t.find(kOpen);
  if (i == std::string_view::npos) return std::string(text);
  std::string_view rest = t.substr(i + kOpen.size());
  if (size_t j = rest.find(kClose); j != std::string_view::npos) rest = rest.substr(0, j);
  return std::string(util::trimSpace(rest));
}

// Reduces text to one line, with an ellipsis when further lines were dropped: "a\nb" gives "a …".
// A cut result holds up to mostChars code points plus the ellipsis, so it can be one longer than
// the limit.
std::string chatReasoningClipLine(std::string_view text, size_t mostChars) {
  std::string_view t = util::trimSpace(text);
  if (t.empty()) return "";
  std::string out;
  if (lineBreak(t) != std::string_view::npos) {
    out = std::string(util::trimSpace(firstLine(t))) + " …";
  } else {
    out = std::string(t);
  }
  if (runes(out) <= mostChars) return out;
  std::string cut(leadingRunes(out, mostChars));
  // Removes blanks left at the cut. With a limit of 80, a first line of 79 characters plus " …"
  // makes 81; the cut keeps the 79 and the space, and the space goes before the ellipsis is added.
  // These are all single-byte characters, so pop_back cannot split a code point.
  while (!cut.empty() && (cut.back() == ' ' || cut.back() == '\t' || cut.back() == '\n' || cut.back() == '\r' ||
                          cut.back() == '\v' || cut.back() == '\f'))
    cut.pop_back();
  return cut + "…";
}

// Takes the first line without its surrounding asterisks, so "**Plan the change**" gives "Plan the
// change".
std::string chatReasoningHeading(std::string_view text) {
  std::string_view t = util::trimSpace(firstLine(util::trimSpace(text)));
  while (!t.empty() && t.front() == '*') t.remove_prefix(1);
  while (!t.empty() && t.back() == '*') t.remove_suffix(1);
  t = util::trimSpace(t);
  // Only the first ". " is considered, and only past byte 12, so short openings are not taken for
  // a sentence. "Step 1. Check the files" has it at 6 and stays whole; "Reading the config. Then"
  // has it at 18 and is cut there.
  if (size_t dot = t.find(". "); dot != std::string_view::npos && dot > 12) t = t.substr(0, dot);
  return chatReasoningClipLine(t, 80);
}

std::optional<chatTurn> chatReasoningTurn(int64_t seq, std::string_view ts, std::string_view headingHint,
                                          std::string_view text) {
  std::string_view t = util::trimSpace(text);
  if (t.empty()) return std::nullopt;
  chatTurn turn;
  turn.seq = seq;
  turn.role = "reasoning";
  turn.ts = std::string(ts);
  // Exactly 600 code points are kept whole; with 601, the first 600 are followed by an ellipsis
  // and the turn is marked truncated.
  if (runes(t) > 600) {
    turn.text = std::string(leadingRunes(t, 600)) + "…";
    turn.truncated = true;
  } else {
    turn.text = std::string(t);
  }
  turn.heading = chatReasoningClipLine(headingHint, 80);
  // A blank hint clips to an empty string, and the heading then comes from the text itself.
  if (turn.heading.empty()) turn.heading = chatReasoningHeading(turn.text);
  return turn;
}

std::string chatReasoningJoinSummary(const recordContent& summary) {
  if (summary.kind != jkind::array) return "";
  std::string out;
  for (const recordBlock& b : summary.blocks) {
    std::string_view v;
    // The block's type is not looked at: any object counts, with "summary" standing in when "text"
    // is blank.
    if (b.kind == jkind::object) v = util::isBlank(b.text) ? b.summary : b.text;
    else if (b.kind == jkind::string) v = b.str;
    v = util::trimSpace(v);
    if (v.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += v;
  }
  return out;
}

std::string claudeThinkingText(const recordContent& content) {
  if (content.kind != jkind::array) return "";
  std::string out;
  for (const recordBlock& b : content.blocks) {
    // Redacted blocks are accepted too, but add something only if they carry a "thinking" text.
    if (b.kind != jkind::object || (b.type != "thinking" && b.type != "redacted_thinking")) continue;
    std::string_view v = util::trimSpace(b.thinking);
    if (v.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += v;
  }
  return out;
}

}  // namespace chat
