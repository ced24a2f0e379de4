#pragma once
// `probe pairing|providers|relay`: reach one class of outside endpoints and
// report what answered. `relay-report` is `probe relay`.
#include <string>
#include <vector>

#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace ops {

struct endpointProbe {
  std::string name, url;
  bool ok = false;
  int statusCode = 0;  // 0 when no answer came
  int64_t latencyMs = 0;
  std::string error;
};

endpointProbe probeHTTP(const std::string& name, const std::string& url);
// The report as JSON; an error for an unknown kind or an empty relay list.
util::Result<ordered_json> collectProbe(const std::string& kind);
int runProbe(const std::vector<std::string>& args);

}  // namespace ops
