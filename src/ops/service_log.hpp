#pragma once
// "service.log" in the agent folder: the root service's own notes, one line
// each ("2026-12-16 08:15:47  message"), opened for every line in append
// mode; a line that cannot be written is dropped.
#include <string>

namespace ops {

void svcLog(const std::string& agentDir, const std::string& message);

}  // namespace ops
