// The fast transcript reader: simdjson on-demand, one line per iterate (its
// multi-document reader stops at the first malformed line). Every member is
// visited once, in document order; members nobody reads are skipped without
// being unescaped, which is what keeps megabyte-long tool outputs cheap.
//
// On x86-64 this file alone is built for AVX2 (the parser's fast kernel is
// chosen at compile time); it runs only after recordDecoder has checked the
// processor. Containers of the record grow and shrink through functions of a
// plainly built file, so no shared template code is built with AVX2.
#include <simdjson.h>

#include <string>

#include "chat/transcript_record_kernel.hpp"
#include "util/utf8.hpp"

namespace chat {

static_assert(kRecordPadding >= simdjson::SIMDJSON_PADDING);

namespace {
namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

#define CHAT_TRY(expr)                             \
  do {                                             \
    if ((expr) != simdjson::SUCCESS) return false; \
  } while (0)

bool kindOf(od::value& v, jkind& k) {
  od::json_type t;
  CHAT_TRY(v.type().get(t));
  switch (t) {
    case od::json_type::array: k = jkind::array; break;
    case od::json_type::object: k = jkind::object; break;
    case od::json_type::number: k = jkind::number; break;
    case od::json_type::string: k = jkind::string; break;
    case od::json_type::boolean: k = jkind::boolean; break;
    case od::json_type::null: k = jkind::null; break;
  }
  return true;
}

// A text member: its value when it is a text, else empty (a later duplicate
// replaces an earlier one, as a map decoder does).
bool text(od::value v, std::string_view& out) {
  jkind k;
  if (!kindOf(v, k)) return false;
  out = {};
  if (k != jkind::string) return true;
  CHAT_TRY(v.get_string().get(out));
  return true;
}

bool isTrue(od::value v, bool& out) {
  jkind k;
  if (!kindOf(v, k)) return false;
  out = false;
  if (k != jkind::boolean) return true;
  CHAT_TRY(v.get_bool().get(out));
  return true;
}

// Calls fn(key, value) for every member of an object value.
template <class Fn>
bool members(od::value v, Fn&& fn) {
  od::object obj;
  CHAT_TRY(v.get_object().get(obj));
  for (auto f : obj) {
    od::field field;
    CHAT_TRY(std::move(f).get(field));
    std::string_view key;
    CHAT_TRY(field.unescaped_key().get(key));
    if (!fn(key, field.value())) return false;
  }
  return true;
}

template <class Fn>
bool elements(od::value v, Fn&& fn) {
  od::array arr;
  CHAT_TRY(v.get_array().get(arr));
  for (auto e : arr) {
    od::value val;
    CHAT_TRY(std::move(e).get(val));
    if (!fn(val)) return false;
  }
  return true;
}

bool readOption(od::value v, recordOption& o) {
  jkind k;
  if (!kindOf(v, k)) return false;
  if (k != jkind::object) return true;
  o.isObject = true;
  return members(v, [&](std::string_view key, od::value val) {
    if (key == "label") return text(val, o.label);
    if (key == "description") return text(val, o.description);
    return true;
  });
}

bool readQuestion(od::value v, recordQuestion& q) {
  jkind k;
  if (!kindOf(v, k)) return false;
  if (k != jkind::object) return true;
  q.isObject = true;
  return members(v, [&](std::string_view key, od::value val) {
    if (key == "question") return text(val, q.question);
    if (key == "header") return text(val, q.header);
    if (key == "multiSelect") return isTrue(val, q.multiSelect);
    if (key == "options") {
      clearOptions(q);
      jkind ok;
      if (!kindOf(val, ok)) return false;
      if (ok != jkind::array) return true;
      return elements(val, [&](od::value e) { return readOption(e, addOption(q)); });
    }
    return true;
  });
}

bool readInput(od::value v, recordToolInput& in) {
  jkind k;
  if (!kindOf(v, k)) return false;
  resetInput(in);
  if (k != jkind::object) return true;
  in.isObject = true;
  return members(v, [&](std::string_view key, od::value val) {
    if (key == "description") return text(val, in.description);
    if (key == "title") return text(val, in.title);
    if (key == "toolSummary") return text(val, in.toolSummary);
    if (key == "toolAction") return text(val, in.toolAction);
    if (key == "summary") return text(val, in.summary);
    if (key == "file_path") return text(val, in.filePath);
    if (key == "path") return text(val, in.path);
    if (key == "notebook_path") return text(val, in.notebookPath);
    if (key == "query") return text(val, in.query);
    if (key == "pattern") return text(val, in.pattern);
    if (key == "url") return text(val, in.url);
    if (key == "command") return text(val, in.command);
    if (key == "prompt") return text(val, in.prompt);
    if (key == "questions") {
      clearQuestions(in);
      jkind qk;
      if (!kindOf(val, qk)) return false;
      if (qk != jkind::array) return true;
      return elements(val, [&](od::value e) { return readQuestion(e, addQuestion(in)); });
    }
    return true;
  });
}

bool readBlock(od::value v, recordBlock& b) {
  if (!kindOf(v, b.kind)) return false;
  if (b.kind == jkind::string) {
    CHAT_TRY(v.get_string().get(b.str));
    return true;
  }
  if (b.kind != jkind::object) return true;
  return members(v, [&](std::string_view key, od::value val) {
    if (key == "type") return text(val, b.type);
    if (key == "text") return text(val, b.text);
    if (key == "summary") return text(val, b.summary);
    if (key == "name") return text(val, b.name);
    if (key == "id") return text(val, b.id);
    if (key == "tool_use_id") return text(val, b.toolUseID);
    if (key == "thinking") return text(val, b.thinking);
    if (key == "is_error") return isTrue(val, b.isError);
    if (key == "input") return readInput(val, b.input);
    return true;
  });
}

bool readContent(od::value v, recordContent& c) {
  resetContent(c);
  if (!kindOf(v, c.kind)) return false;
  if (c.kind == jkind::string) {
    CHAT_TRY(v.get_string().get(c.text));
    return true;
  }
  if (c.kind != jkind::array) return true;
  return elements(v, [&](od::value e) { return readBlock(e, addBlock(c)); });
}

bool readThoughts(od::value v, transcriptRecord& r) {
  clearThoughts(r);
  if (!kindOf(v, r.thoughtsKind)) return false;
  if (r.thoughtsKind != jkind::array) return true;
  return elements(v, [&](od::value e) {
    recordThought& t = addThought(r);
    jkind k;
    if (!kindOf(e, k)) return false;
    if (k != jkind::object) return true;
    t.isObject = true;
    return members(e, [&](std::string_view key, od::value val) {
      if (key == "subject") return text(val, t.subject);
      if (key == "description") return text(val, t.description);
      return true;
    });
  });
}

// A typed text member of the title shape: null and text pass, others fail.
bool shapedText(od::value v, std::string_view& out, bool& shapeError) {
  jkind k;
  if (!kindOf(v, k)) return false;
  if (k != jkind::string && k != jkind::null) shapeError = true;
  return text(v, out);
}

bool readMessage(od::value v, transcriptRecord& r) {
  if (!kindOf(v, r.messageKind)) return false;
  r.messageRole = {};
  resetContent(r.messageContent);
  if (r.messageKind != jkind::object) {
    if (r.messageKind != jkind::null) r.titleShapeError = true;
    return true;
  }
  return members(v, [&](std::string_view key, od::value val) {
    if (key == "role") return shapedText(val, r.messageRole, r.titleShapeError);
    if (key == "content") return readContent(val, r.messageContent);
    return true;
  });
}

bool readPayload(od::value v, transcriptRecord& r) {
  if (!kindOf(v, r.payloadKind)) return false;
  if (r.payloadKind != jkind::object) return true;
  return members(v, [&](std::string_view key, od::value val) {
    if (key == "type") return text(val, r.payloadType);
    if (key == "name") return text(val, r.payloadName);
    if (key == "tool_name") return text(val, r.payloadToolName);
    if (key == "role") return text(val, r.payloadRole);
    if (key == "phase") return text(val, r.payloadPhase);
    if (key == "content") return readContent(val, r.payloadContent);
    if (key == "summary") return readContent(val, r.payloadSummary);
    return true;
  });
}

bool readRecord(od::document& doc, transcriptRecord& r) {
  od::object obj;
  CHAT_TRY(doc.get_object().get(obj));
  for (auto f : obj) {
    od::field field;
    CHAT_TRY(std::move(f).get(field));
    std::string_view key;
    CHAT_TRY(field.unescaped_key().get(key));
    od::value val = field.value();
    bool ok = true;
    if (key == "type") ok = shapedText(val, r.type, r.titleShapeError);
    else if (key == "timestamp") ok = text(val, r.timestamp);
    else if (key == "role") ok = shapedText(val, r.role, r.titleShapeError);
    else if (key == "sourceToolUseID") ok = text(val, r.sourceToolUseID);
    else if (key == "isMeta") ok = isTrue(val, r.isMeta);
    else if (key == "message") ok = readMessage(val, r);
    else if (key == "content") ok = readContent(val, r.content);
    else if (key == "thoughts") ok = readThoughts(val, r);
    else if (key == "summary") ok = readContent(val, r.summary);
    else if (key == "payload") ok = readPayload(val, r);
    if (!ok) return false;
  }
  // Nothing may follow the object (two records glued on one line are not a
  // record).
  const char* rest = nullptr;
  return doc.current_location().get(rest) == simdjson::OUT_OF_BOUNDS;
}
}  // namespace

struct simdKernel {
  od::parser parser;
  std::string copy;  // a line that lacks room for the parser's read-ahead
  std::string repaired;
  od::document doc;

  bool once(const char* data, size_t len, size_t capacity, transcriptRecord& out) {
    out.clear();
    if (capacity < len + simdjson::SIMDJSON_PADDING) {
      copy.assign(data, len);
      copy.append(simdjson::SIMDJSON_PADDING, ' ');
      data = copy.data();
      capacity = copy.size();
    }
    if (parser.iterate(data, len, capacity).get(doc) != SUCCESS) return false;
    return readRecord(doc, out);
  }
};

simdKernel* simdKernelNew() { return new simdKernel; }
void simdKernelFree(simdKernel* k) { delete k; }

bool simdKernelDecode(simdKernel* k, std::string_view line, size_t capacity, transcriptRecord& out) {
  if (k->once(line.data(), line.size(), capacity, out)) return true;
  if (util::validUTF8(line)) {
    out.clear();
    return false;
  }
  // A harness that wrote a broken byte still wrote its record: read it with
  // the byte replaced, as a lenient JSON reader would.
  k->repaired = util::toValidUTF8(line);
  size_t n = k->repaired.size();
  k->repaired.append(simdjson::SIMDJSON_PADDING, ' ');
  if (k->once(k->repaired.data(), n, k->repaired.size(), out)) return true;
  out.clear();
  return false;
}

}  // namespace chat
