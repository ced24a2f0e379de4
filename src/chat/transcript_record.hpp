#pragma once
// One transcript line decoded into the members the chat view reads, and
// nothing else. Every text is a view into the decoder's storage, valid until
// the decoder reads its next line. A member of the wrong JSON type is absent
// (its view stays empty), so the turn rules never meet a type error.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace chat {

enum class jkind : uint8_t { absent, null, string, number, boolean, array, object };

struct recordOption {
  bool isObject = false;
  std::string_view label, description;
};

struct recordQuestion {
  bool isObject = false;
  std::string_view question, header;
  bool multiSelect = false;
  std::vector<recordOption> options;
};

// The members of a tool call's "input" that hints, labels and details read.
struct recordToolInput {
  bool isObject = false;
  std::string_view description, title, toolSummary, toolAction, summary;
  std::string_view filePath, path, notebookPath, query, pattern, url, command, prompt;
  std::vector<recordQuestion> questions;
};

// One element of a content or summary list.
struct recordBlock {
  jkind kind = jkind::absent;  // of the element itself
  std::string_view str;        // the element when it is a text
  std::string_view type, text, summary, name, id, toolUseID, thinking;
  bool isError = false;  // "is_error" is true
  recordToolInput input;
};

// A "content" (or "summary") member: a text, a list of blocks, or other.
struct recordContent {
  jkind kind = jkind::absent;
  std::string_view text;            // kind == string
  std::vector<recordBlock> blocks;  // kind == array
};

struct recordThought {
  bool isObject = false;
  std::string_view subject, description;
};

struct transcriptRecord {
  std::string_view type, timestamp, role, sourceToolUseID;
  bool isMeta = false;

  jkind messageKind = jkind::absent;
  std::string_view messageRole;
  recordContent messageContent;

  recordContent content;  // top-level "content"

  jkind thoughtsKind = jkind::absent;
  std::vector<recordThought> thoughts;

  recordContent summary;  // top-level "summary"

  jkind payloadKind = jkind::absent;
  std::string_view payloadType, payloadName, payloadToolName, payloadRole, payloadPhase;
  recordContent payloadContent, payloadSummary;

  // A member that a strictly typed reader of the title shape would refuse:
  // "role" or "type" not a text, "message" not an object, or the message's
  // "role" not a text (null is accepted everywhere).
  bool titleShapeError = false;

  void clear();
};

// The fast reader: simdjson on-demand over one line at a time. A line that
// is not one well-formed JSON object gives false. Lines holding invalid UTF-8
// are repaired (U+FFFD) and read again rather than dropped.
class recordDecoder {
 public:
  recordDecoder();
  ~recordDecoder();
  recordDecoder(const recordDecoder&) = delete;
  recordDecoder& operator=(const recordDecoder&) = delete;

  // `line` must stay readable for `capacity` bytes from its start, with
  // `capacity` at least line.size() + 64 (the parser reads ahead); pass
  // capacity 0 when that is not known and the line is copied first.
  bool decode(std::string_view line, size_t capacity, transcriptRecord& out);

 private:
  struct impl;
  impl* p_;
};

// The reference reader over nlohmann/json: slower, used to check the fast
// reader and to measure it against.
class recordDecoderNlohmann {
 public:
  recordDecoderNlohmann();
  ~recordDecoderNlohmann();
  recordDecoderNlohmann(const recordDecoderNlohmann&) = delete;
  recordDecoderNlohmann& operator=(const recordDecoderNlohmann&) = delete;
  bool decode(std::string_view line, transcriptRecord& out);

 private:
  struct impl;
  impl* p_;
};

// Bytes the parser may read beyond a line's end.
inline constexpr size_t kRecordPadding = 64;

}  // namespace chat
