#pragma once
// The quick way through the store's big sections and its journal lines, for
// a load of a hundred thousand tasks: a SIMD JSON parser in place of the
// tree builder. It takes only what is plainly well formed (the whole record
// valid, each known member once and of its type) and declines everything
// else, which the careful reader then decides as it always has; so the two
// never disagree on a record the quick one takes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fabric/fabric_packed.hpp"

namespace fabric {

// A record's raw members as they stand in its text (the caller has
// delimited them): none when absent.
struct quickRawMembers {
  std::optional<std::string_view> payload, result;
};

// A record's fields as read: views into its text or into the reading
// thread's parser, good until that thread reads the next record.
struct quickTask {
  packedTask::Views fields;
  std::vector<std::string_view> evidenceIDs;
};
using quickEvidence = packedEvidence::Views;

// One record's JSON text (an object) into `out`; false leaves it to the
// careful reader.
bool quickReadTask(std::string_view text, const quickRawMembers& raw, quickTask& out);
bool quickReadEvidence(std::string_view text, const quickRawMembers& raw, quickEvidence& out);

// A journal line ["<section>","<record text>"]; false when it is anything
// else.
bool quickReadJournalLine(std::string_view line, std::string& section, std::string& text);

// Gives back the parser's buffers (sized for the largest record read) once
// a load is over.
void quickReadRelease();

}  // namespace fabric
