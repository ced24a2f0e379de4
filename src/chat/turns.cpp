/*
 * Turns a chat turn, and the question it may carry, into JSON by copying fields one at a time; the
 * turn overload calls the question overload for the nested object.
 */
#include "chat/turns.hpp"

#include <nlohmann/json.hpp>

namespace chat {

ordered_json toJSON(const chatQuestion& q) {
  ordered_json items = ordered_json::array();
  for (const auto& it : q.items) {
    ordered_json item = ordered_json::object();
    if (!it.header.empty()) item["header"] = it.header;
    item["prompt"] = it.prompt;
    item["multi_select"] = it.multiSelect;
    // Starts as an array so that an item without options still gives "options": [] rather than
    // null.
    ordered_json opts = ordered_json::array();
    for (const auto& o : it.options) {
      ordered_json oj = ordered_json::object();
      oj["label"] = o.label;
      if (!o.description.empty()) oj["description"] = o.description;
      opts.push_back(std::move(oj));
    }
    item["options"] = std::move(opts);
    items.push_back(std::move(item));
  }
  ordered_json j = ordered_json::object();
  j["id"] = q.id;
  j["items"] = std::move(items);
  return j;
}

ordered_json toJSON(const chatTurn& t) {
  // ordered_json keeps insertion order, so moving an assignment below changes the key order of the
  // output.
  ordered_json j = ordered_json::object();
  j["seq"] = t.seq;
  j["role"] = t.role;
  j["text"] = t.text;
  if (!t.tool.empty()) j["tool"] = t.tool;
  if (!t.hint.empty()) j["hint"] = t.hint;
  if (!t.ts.empty()) j["ts"] = t.ts;
  if (t.empty) j["empty"] = true;
  // A zero count leaves no key: toolRun 3 with toolFailed 0 gives only "tool_run": 3.
  if (t.toolRun != 0) j["tool_run"] = t.toolRun;
  if (t.toolFailed != 0) j["tool_failed"] = t.toolFailed;
  if (!t.author.empty()) j["author"] = t.author;
  if (!t.authorKey.empty()) j["author_key"] = t.authorKey;
  if (!t.memberID.empty()) j["member_id"] = t.memberID;
  // Tests presence, not content: a question without items is still written, with "items": [].
  if (t.question) j["question"] = toJSON(*t.question);
  if (!t.questionID.empty()) j["question_id"] = t.questionID;
  if (!t.heading.empty()) j["heading"] = t.heading;
  if (t.truncated) j["truncated"] = true;
  return j;
}

}  // namespace chat
