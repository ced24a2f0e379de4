// The reference transcript reader: a whole nlohmann document per line, then
// the same members picked out as the fast reader does.
#include <nlohmann/json.hpp>

#include <string>

#include "chat/transcript_record_kernel.hpp"
#include "util/json_read.hpp"
#include "util/utf8.hpp"

namespace chat {
namespace {
using nlohmann::json;

// Signed, unsigned and floating numbers are separate types in nlohmann, and all of them reach the
// default branch: 1, -1 and 1.5 all give jkind::number.
jkind kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return jkind::null;
    case json::value_t::object: return jkind::object;
    case json::value_t::array: return jkind::array;
    case json::value_t::string: return jkind::string;
    case json::value_t::boolean: return jkind::boolean;
    case json::value_t::discarded: return jkind::absent;
    default: return jkind::number;
  }
}

// The view points into the string held by the json node, so it lasts as long as the document does.
// A missing key and a value of another type both give an empty view.
std::string_view text(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

bool isTrue(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Fills `in` without emptying it first, and questions are appended, so the input must come from a
// freshly cleared record.
void readInput(const json& v, recordToolInput& in) {
  if (!v.is_object()) return;
  in.isObject = true;
  in.description = text(v, "description");
  in.title = text(v, "title");
  in.toolSummary = text(v, "toolSummary");
  in.toolAction = text(v, "toolAction");
  in.summary = text(v, "summary");
  in.filePath = text(v, "file_path");
  in.path = text(v, "path");
  in.notebookPath = text(v, "notebook_path");
  in.query = text(v, "query");
  in.pattern = text(v, "pattern");
  in.url = text(v, "url");
  in.command = text(v, "command");
  in.prompt = text(v, "prompt");
  auto qs = v.find("questions");
  if (qs == v.end() || !qs->is_array()) return;
  for (const json& q : *qs) {
    // The entry is added before its type is checked, so a list such as [5, {...}] keeps both
    // positions. The first stays with isObject false, which is the mark consumers use to skip it.
    recordQuestion& rq = addQuestion(in);
    if (!q.is_object()) continue;
    rq.isObject = true;
    rq.question = text(q, "question");
    rq.header = text(q, "header");
    rq.multiSelect = isTrue(q, "multiSelect");
    auto os = q.find("options");
    if (os == q.end() || !os->is_array()) continue;
    for (const json& o : *os) {
      recordOption& ro = addOption(rq);
      if (!o.is_object()) continue;
      ro.isObject = true;
      ro.label = text(o, "label");
      ro.description = text(o, "description");
    }
  }
}

// An absent key leaves the kind at absent, while null, numbers and objects record their kind with
// neither text nor blocks. This lets the turn rules tell a missing content from an unusable one.
void readContent(const json& obj, const char* key, recordContent& c) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  c.kind = kindOf(*it);
  if (it->is_string()) c.text = it->get_ref<const std::string&>();
  if (!it->is_array()) return;
  for (const json& e : *it) {
    recordBlock& b = addBlock(c);
    // The element's kind is stored even when it is not an object, because a summary list may hold
    // plain texts, which are then read from `str`.
    b.kind = kindOf(e);
    if (e.is_string()) b.str = e.get_ref<const std::string&>();
    if (!e.is_object()) continue;
    b.type = text(e, "type");
    b.text = text(e, "text");
    b.summary = text(e, "summary");
    b.name = text(e, "name");
    b.id = text(e, "id");
    b.toolUseID = text(e, "tool_use_id");
    b.thinking = text(e, "thinking");
    b.isError = isTrue(e, "is_error");
    if (auto in = e.find("input"); in != e.end()) readInput(*in, b.input);
  }
}

// Absent and null both pass: "role": null is accepted, "role": 5 is not.
bool shapeBad(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && !it->is_string() && !it->is_null();
}

// The views stored in `r` point into `j`, so the caller has to keep the document alive while the
// record is in use.
void readRecord(const json& j, transcriptRecord& r) {
  r.type = text(j, "type");
  r.timestamp = text(j, "timestamp");
  r.role = text(j, "role");
  r.sourceToolUseID = text(j, "sourceToolUseID");
  r.isMeta = isTrue(j, "isMeta");
  r.titleShapeError = shapeBad(j, "type") || shapeBad(j, "role");
  if (auto m = j.find("message"); m != j.end()) {
    r.messageKind = kindOf(*m);
    if (m->is_object()) {
      r.messageRole = text(*m, "role");
      r.titleShapeError = r.titleShapeError || shapeBad(*m, "role");
      readContent(*m, "content", r.messageContent);
    } else if (!m->is_null()) {
      // A message such as "hi" or [] marks the shape error but does not fail the record; the
      // remaining members are still read.
      r.titleShapeError = true;
    }
  }
  readContent(j, "content", r.content);
  if (auto t = j.find("thoughts"); t != j.end()) {
    r.thoughtsKind = kindOf(*t);
    if (t->is_array()) {
      for (const json& e : *t) {
        recordThought& th = addThought(r);
        if (!e.is_object()) continue;
        th.isObject = true;
        th.subject = text(e, "subject");
        th.description = text(e, "description");
      }
    }
  }
  readContent(j, "summary", r.summary);
  if (auto p = j.find("payload"); p != j.end()) {
    r.payloadKind = kindOf(*p);
    if (p->is_object()) {
      r.payloadType = text(*p, "type");
      r.payloadName = text(*p, "name");
      r.payloadToolName = text(*p, "tool_name");
      r.payloadRole = text(*p, "role");
      r.payloadPhase = text(*p, "phase");
      readContent(*p, "content", r.payloadContent);
      readContent(*p, "summary", r.payloadSummary);
    }
  }
}
}  // namespace

// Holding the document here rather than in decode() keeps the record's views valid after decode()
// returns, until the next call replaces it.
struct recordDecoderNlohmann::impl {
  json doc;
};

recordDecoderNlohmann::recordDecoderNlohmann() : p_(new impl) {}
recordDecoderNlohmann::~recordDecoderNlohmann() { delete p_; }

bool recordDecoderNlohmann::decode(std::string_view line, transcriptRecord& out) {
  // The readers append list entries and leave absent members untouched, so anything left from an
  // earlier line would mix into this one.
  out.clear();
  p_->doc = util::jsonParse(line);
  // The second parse is reserved for lines whose bytes are not valid UTF-8. A line that is valid
  // UTF-8 but malformed JSON is not parsed twice.
  if (p_->doc.is_discarded() && !util::validUTF8(line)) {
    // This text may go away at the end of the block, since the nlohmann document owns copies of
    // its strings.
    std::string fixed = util::toValidUTF8(line);
    p_->doc = util::jsonParse(fixed);
  }
  // Arrays, bare scalars and failed parses all end here, before any member has been read into
  // `out`.
  if (!p_->doc.is_object()) return false;
  readRecord(p_->doc, out);
  return true;
}

}  // namespace chat
