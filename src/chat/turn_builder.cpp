/*
 * Converts transcript records, taken one line at a time, into the chat turns of a range. A line is
 * trimmed, decoded into a reused record and dispatched on its type; message content goes on
 * through handleMessage, while reasoning and payload tool calls add their turns directly. State is
 * carried between lines: earlier turns can still gain tool calls and failures, and the ids of
 * questions asked decide which later results count as answers. Records must therefore arrive in
 * transcript order. A true result tells the caller to stop; false means carry on, whether or not a
 * turn was added.
 */
#include "chat/turn_builder.hpp"

#include "chat/turn_text.hpp"
#include "util/strings.hpp"

namespace chat {
namespace {
// The pointer refers into the vector, so it must not be kept across a push_back.
chatTurn* lastNonReasoning(std::vector<chatTurn>& turns) {
  for (auto it = turns.rbegin(); it != turns.rend(); ++it)
    if (it->role != "reasoning") return &*it;
  return nullptr;
}
}  // namespace

chatTurn chatOversizeNotice(int64_t seq, int64_t dropped) {
  chatTurn t;
  t.seq = seq;
  t.role = "assistant";
  t.text = "⚠ " + std::to_string(dropped) + " adımın çıktısı gösterilemeyecek kadar büyük — Terminal'de görülebilir.";
  return t;
}

void appendToolTurn(std::vector<chatTurn>& turns, int64_t seq, std::string_view tool, std::string_view ts, int failed) {
  if (chatTurn* last = lastNonReasoning(turns); last && last->role == "tool") {
    // A call without a name fits any tool turn. The calls "Read", "" and "Read" give one turn with
    // toolRun 3, while "Read" and then "Bash" give two turns.
    if (last->tool.empty() || tool.empty() || last->tool == tool) {
      last->toolRun += 1;
      last->toolFailed += failed;
      // A nameless turn takes the first name that arrives, and from then on a different name
      // starts a new turn.
      if (last->tool.empty()) last->tool = std::string(tool);
      return;
    }
  }
  chatTurn t;
  t.seq = seq;
  t.role = "tool";
  t.tool = std::string(tool);
  t.ts = std::string(ts);
  t.empty = true;
  t.toolRun = 1;
  t.toolFailed = failed;
  turns.push_back(std::move(t));
}

void turnBuilder::addReasoning(int64_t seq, std::string_view ts, std::string_view hint, std::string_view text) {
  if (auto t = chatReasoningTurn(seq, ts, hint, text)) turns_.push_back(std::move(*t));
}

bool turnBuilder::handleLine(std::string_view line, size_t capacity, int64_t seq) {
  std::string_view t = util::trimSpace(line);
  if (!t.starts_with('{')) return false;
  // Trimming only moves the start forward, so the read-ahead room past the
  // end of the line shrinks by what was cut at the front.
  size_t room = capacity == 0 ? 0 : capacity - size_t(t.data() - line.data());
  // The record's views last until the next decode, which is why everything kept in a turn is
  // copied into its own string.
  if (!decoder_.decode(t, room, rec_)) return false;
  return handleRecord(rec_, seq);
}

bool turnBuilder::handleRecord(const transcriptRecord& r, int64_t n) {
  std::string_view type = r.type;
  // These records carry everything in their payload and are settled inside this block; none of
  // them reaches the rules further down.
  if (type == "response_item") {
    if (r.payloadKind != jkind::object) return false;
    std::string_view ts = r.timestamp;
    std::string_view ptype = r.payloadType;
    if (ptype == "reasoning") {
      addReasoning(n, ts, "", chatReasoningJoinSummary(r.payloadSummary));
      return limitReached();
    }
    if (ptype == "function_call" || ptype == "custom_tool_call" || ptype == "local_shell_call") {
      std::string_view name = util::trimSpace(r.payloadName);
      if (name.empty()) name = util::trimSpace(r.payloadToolName);
      appendToolTurn(turns_, n, name, ts, 0);
      return limitReached();
    }
    if (ptype == "message" && (r.payloadRole == "user" || r.payloadRole == "assistant")) {
      // Assistant text in this phase becomes a reasoning turn instead of a message.
      if (r.payloadRole == "assistant" && util::equalFold(util::trimSpace(r.payloadPhase), "commentary")) {
        addReasoning(n, ts, "", blockText(r.payloadContent).text);
        return limitReached();
      }
      return handleMessage(r.payloadRole, ts, r.payloadContent, false, n);
    }
    return false;
  }

  // There is no return after this block, because the same record may also carry an answer at its
  // top level. The reasoning turn is added first and so stands before that answer.
  if (r.thoughtsKind == jkind::array && !r.thoughts.empty()) {
    std::string joined, hint;
    for (const recordThought& th : r.thoughts) {
      if (!th.isObject) continue;
      std::string_view v = util::isBlank(th.description) ? th.subject : th.description;
      v = util::trimSpace(v);
      if (!v.empty()) {
        if (!joined.empty()) joined += "\n\n";
        joined += v;
      }
      // The first subject that is not blank becomes the heading hint, even when its description
      // supplied the text.
      if (hint.empty()) hint = util::trimSpace(th.subject);
    }
    addReasoning(n, r.timestamp, hint, joined);
  }

  if (type == "reasoning") {
    addReasoning(n, r.timestamp, "", chatReasoningJoinSummary(r.summary));
    return limitReached();
  }

  // A record that carries its content at the top level (Gemini) stands for a
  // message of its role, without a timestamp.
  bool noMessage = r.messageKind == jkind::absent || r.messageKind == jkind::null;
  if (noMessage && r.content.kind != jkind::absent && (type == "user" || type == "assistant" || type == "gemini")) {
    return handleMessage(type == "user" ? "user" : "assistant", "", r.content, false, n);
  }

  if (type == "user" || type == "assistant") {
    // A message that is neither an object nor null, for example a plain string, falls back to the
    // top-level content.
    const recordContent& content = r.messageKind == jkind::object ? r.messageContent : r.content;
    return handleMessage(type, r.timestamp, content, harnessInjected(r), n);
  }
  return false;
}

// The tests run in a fixed order, and the first that matches settles the record: question, tool
// results with ids, tools without text, then plain text. Reasoning is added ahead of them and does
// not end the handling.
bool turnBuilder::handleMessage(std::string_view type, std::string_view ts, const recordContent& content, bool injected,
                                int64_t n) {
  if (type == "assistant") addReasoning(n, ts, "", claudeThinkingText(content));

  if (auto q = questionFromContent(content)) {
    pending_.insert(q->id);
    chatTurn t;
    t.seq = n;
    t.role = "question";
    t.tool = "AskUserQuestion";
    t.ts = std::string(ts);
    t.question = std::move(*q);
    turns_.push_back(std::move(t));
    return limitReached();
  }

  // Results of ordinary tools come through here too, not just answers to questions. They add no
  // turn of their own; their failures are counted on the latest tool turn, so two failed results
  // raise toolFailed by 2.
  if (std::vector<std::string> ids = questionResultIDs(content); !ids.empty()) {
    int errors = 0;
    for (const recordBlock& b : content.blocks)
      if (b.kind == jkind::object && b.type == "tool_result" && b.isError) ++errors;
    if (errors > 0) {
      if (chatTurn* last = lastNonReasoning(turns_); last && last->role == "tool") last->toolFailed += errors;
    }
    for (const std::string& id : ids) {
      // An id that no question in this range has used belongs to another tool or to a question
      // asked before the range began.
      if (!pending_.contains(id)) continue;
      chatTurn t;
      t.seq = n;
      t.role = "question_result";
      t.ts = std::string(ts);
      t.questionID = id;
      turns_.push_back(std::move(t));
    }
    return limitReached();
  }

  contentText bt = blockText(content);
  if (util::isBlank(bt.text) && !bt.toolOnly) return false;
  if (bt.toolOnly) {
    // Results with an id have already returned above, so an error seen here comes from a result
    // block without one.
    appendToolTurn(turns_, n, bt.tool, ts, bt.error ? 1 : 0);
    std::string hint = blockTextHint(content);
    if (!hint.empty() && !turns_.empty() && turns_.back().role == "tool") turns_.back().hint = std::move(hint);
    // The limit is not tested on this path, so the range goes on and later calls can still fold
    // into this turn.
    return false;
  }
  std::string text = std::move(bt.text);
  if (type == "user") {
    if (injected || harnessPlumbing(text)) return false;
    text = unwrapUserQuery(text);
    // Unwrapping can leave nothing, as when the query tags enclose only spaces.
    if (util::isBlank(text)) return false;
  }
  chatTurn t;
  t.seq = n;
  t.role = std::string(type);
  t.text = std::move(text);
  // Content with both text and a tool call becomes one message turn that keeps the tool's name;
  // the call is not counted in a toolRun.
  t.tool = std::move(bt.tool);
  t.ts = std::string(ts);
  turns_.push_back(std::move(t));
  return limitReached();
}

}  // namespace chat
