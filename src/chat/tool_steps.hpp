#pragma once
// The individual calls behind a folded tool turn: their names, a label and a
// detail of each, and which of them failed.
#include <cstdint>
#include <string>
#include <vector>

#include "chat/transcript_record.hpp"
#include "util/json_fwd.hpp"

namespace chat {

struct chatToolStep {
  std::string name;
  std::string detail;
  bool failed = false;
  std::string label;
};

ordered_json toJSON(const chatToolStep& s);

struct toolRun {
  std::vector<chatToolStep> steps;
  std::string error;  // empty on success; steps read before an error are kept
};

// The calls of the tool turn that starts at line `seq`, at most about
// `mostSteps` of them (0: no cap; a record with several calls may pass it).
toolRun parseToolRun(const std::string& path, int64_t seq, size_t mostSteps);
void collectToolSteps(const recordContent& content, std::vector<chatToolStep>& steps);
std::string toolStepLabel(const recordToolInput& input);
std::string toolStepDetail(const recordToolInput& input);

}  // namespace chat
