#pragma once
// Running the real git for the git views, the diff and the git actions:
// by argument vector, in a session of its own with no terminal, prompts
// and askpass helpers disabled, C locale for the output we parse, and the
// whole process group killed at the deadline.
#include <chrono>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace files {

using GitDeadline = std::chrono::steady_clock::time_point;

inline GitDeadline gitDeadlineIn(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// TARVIK_GIT_EXE when it names an existing non-folder, else "git" found on
// PATH (the bare name when not found). Worked out once per process.
std::string gitExePath();

struct GitOutput {
  std::string out;  // standard output (both streams for the combined run)
  bool ok = false;
  std::string error;  // when not ok: git's trimmed standard error, or the runner's own text
};

// git -C <dir> <args...>: standard output; on a non-zero exit the error is
// git's trimmed standard error when it wrote one, else the runner's.
GitOutput runGit(GitDeadline deadline, const std::string& dir, const std::vector<std::string>& args);
// The same with both streams merged; on a non-zero exit the error is the
// whole trimmed output. With `stopAfter`, git is stopped (its process group
// killed) once that many bytes have arrived, which then counts as success:
// for callers that show only the start of an output of any size.
GitOutput runGitCombined(GitDeadline deadline, const std::string& dir, const std::vector<std::string>& args,
                         size_t stopAfter = 0);

}  // namespace files
