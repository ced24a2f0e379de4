#pragma once
// How a harness tool is run as a short child: by argument vector with a
// deadline that ends its whole process group, output capped.
#include <chrono>
#include <string>
#include <vector>

#include "util/process_run.hpp"

namespace harness {

// Output kept of any harness tool run.
inline constexpr size_t kHarnessToolOutputCap = 4u << 20;

// Runs `path` with `args`: a path "wsl:<p>" through "wsl.exe -e <p>" (only
// when "wsl.exe" is on the PATH; otherwise it does not start), any other
// path directly. `merge` reads standard error into the output.
util::ProcessResult runHarnessCLI(const std::string& path, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit, bool merge = false);

}  // namespace harness
