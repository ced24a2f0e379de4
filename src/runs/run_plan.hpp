#pragma once
// What one agent run creation will launch: the shell, title, launch command,
// the text typed once the harness is ready, and the effort selection.
#include <string>

#include "harness/manifest.hpp"

namespace runs {

struct RunPlanInput {
  std::string Shell, Title, Command, Task, Model, Provider, Effort;
  // A task from a companion envelope comes from outside: "{{task_raw}}"
  // then gets it quoted like "{{task}}".
  bool QuoteRaw = false;
};

struct RunPlan {
  std::string Shell, Title, Command, Task, Seed, Effort, EffortInput;
};

// `man` is the looked-up harness, or an empty manifest for a plain shell.
// The task is cleaned of control characters before it is quoted into the
// command or kept for typing.
RunPlan planAgentRun(const RunPlanInput& in, const harness::HarnessAdapterManifest& man);

}  // namespace runs
