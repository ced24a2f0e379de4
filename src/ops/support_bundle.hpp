#pragma once
// `logs bundle --redact`: a zip a user can hand to support, holding the
// status report, the harness list, log tails and the newest crash reports,
// every entry redacted. There is no way to write an unredacted bundle.
#include <cstdint>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace ops {

// The last `max` bytes of a regular file that is not a symbolic link and
// has no other name (a hard link could bring in any file of its owner).
util::Result<std::string> readFileTail(const std::string& path, size_t max);
std::vector<std::string> supportLogCandidates();

struct supportBundleResult {
  std::string path;
  std::vector<std::string> files;
  int64_t bytes = 0;
};
util::Result<supportBundleResult> createSupportBundle(const std::string& out);
int runLogsCLI(const std::vector<std::string>& args);

}  // namespace ops
