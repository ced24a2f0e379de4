#pragma once
// `doctor`: the status report with pass/warn/fail checks, the harness list
// and the running host's diagnostics document.
#include <string>
#include <vector>

#include "util/result.hpp"

namespace ops {

// The local durable host's "/api/diag" document, redacted (raw JSON text).
util::Result<std::string> fetchLocalDiag();
// The report as one JSON text.
std::string collectDoctorJSON();
int runDoctor(const std::vector<std::string>& args);

}  // namespace ops
