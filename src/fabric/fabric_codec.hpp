#pragma once
// The store file's text, record by record: how each record is written (its
// place inside a top-level map, members at six spaces) and read back. The
// file and the journal share these forms. Raw values (payloads, results)
// are kept as their text.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fabric/fabric_packed.hpp"
#include "fabric/fabric_store.hpp"

namespace fabric {

// The four maps of the file, in the order they are written.
enum class fabricSection { Apps, Grants, Tasks, Evidence };
const char* sectionName(fabricSection s);
std::optional<fabricSection> sectionNamed(std::string_view name);

// `    "<key>": {...}`: one member of its section's map.
std::string encodeApp(const fabricApp& a);
std::string encodeGrant(const fabricGrant& g);
void appendTaskText(std::string& out, const packedTask& t);
void appendEvidenceText(std::string& out, const packedEvidence& e);

// A record ready to be held, with its text (which sets its file bytes).
struct fabricTaskDraft {
  std::shared_ptr<const packedTask> rec;
  std::string text;
};
struct fabricEvidenceDraft {
  std::shared_ptr<const packedEvidence> rec;
  std::string text;
};
fabricTaskDraft draftTask(const fabricTask& t);
fabricEvidenceDraft draftEvidence(const fabricEvidence& e);

// The whole store file: indented JSON, two spaces per level, "apps" and
// "grants" always, "tasks" and "evidence" only when they hold records.
std::string storeText(const fabricStoreTexts& t);

// Where decoding puts each record it reads, under its member name in the
// section's map (a later one under the same name replaces it).
class fabricRecordSink {
 public:
  virtual ~fabricRecordSink() = default;
  virtual void app(const std::string& key, const fabricApp& a) = 0;
  virtual void grant(const std::string& key, const fabricGrant& g) = 0;
  virtual void task(std::string key, taskRecord t) = 0;
  virtual void evidence(std::string key, evidenceRecord e) = 0;
  // Forgets every record put so far (a reading that starts over).
  virtual void clear() = 0;
};

// Reads the members of one section's map (`sectionText` is its JSON text:
// an object, or null for none) into `into`. Every record that fits is kept;
// false when anything did not (a value of the wrong type, text that is not
// JSON), so the caller can keep the original. Raw members are taken as the
// bytes they are in the text.
bool decodeSection(fabricSection s, std::string_view sectionText, fabricRecordSink& into);

// The whole file: the four maps (others ignored). False when any part could
// not be read; what could be read is in `into`.
bool decodeStoreText(std::string_view text, fabricRecordSink& into);

}  // namespace fabric
