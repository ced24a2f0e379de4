/*
 * Builds the launch command as a chain of edits on one string: choose it, place the task, then
 * apply model, effort and provider, each step working on the result of the one before. Without a
 * submit template, the task goes into the command where a placeholder takes it, and otherwise into
 * Seed.
 */
#include "runs/run_plan.hpp"

#include "harness/builtin_table.hpp"
#include "harness/harness.hpp"
#include "harness/model_flags.hpp"
#include "harness/skills.hpp"
#include "runs/task_text.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace runs {

RunPlan planAgentRun(const RunPlanInput& in, const harness::HarnessAdapterManifest& man) {
  RunPlan p;
  std::string command(util::cutUTF8(util::trimSpace(in.Command), kCommandMaxBytes));
  p.Task = runTaskText(in.Task);
  // The shell is settled before the task is placed, because the quoting depends on it.
  p.Shell = std::string(util::trimSpace(in.Shell));
  if (p.Shell.empty()) p.Shell = man.DefaultShell;
  if (p.Shell.empty()) p.Shell = "cmd";

  if (command.empty() && !man.ID.empty()) {
    if (!p.Task.empty() && man.CommandTemplates) command = std::string(util::trimSpace(man.templateOf("task")));
    if (command.empty()) command = harness::firstHarnessCommand(man);
  }

  auto [launch, submit] = harness::splitSubmitTemplate(command);
  if (!submit.empty()) {
    // This text is typed into the harness and not parsed by a shell, so the task goes in unquoted.
    p.Seed = std::string(util::trimSpace(util::replaceAll(submit, "{{task}}", p.Task)));
    command = launch;
  } else {
    if (!p.Task.empty() && command.find("{{task}}") != std::string::npos) {
      command = util::replaceAll(command, "{{task}}", quoteTaskForShell(p.Task, p.Shell));
    } else {
      p.Seed = p.Task;
    }
    // Seed is still empty here if "{{task}}" took the task. Clearing it after the replacement
    // keeps the task from being typed a second time.
    if (!p.Seed.empty() && command.find("{{task_raw}}") != std::string::npos) {
      command = util::replaceAll(command, "{{task_raw}}", in.QuoteRaw ? quoteTaskForShell(p.Seed, p.Shell) : p.Seed);
      p.Seed.clear();
    }
  }

  command = harness::applyModelFlag(command, in.Model, man);
  p.Effort = harness::normalizedRunReasoningEffort(in.Model, in.Provider, in.Effort, man);
  // The effort levels for this model and provider go into a copy, so the caller's manifest stays
  // unchanged.
  harness::HarnessAdapterManifest levels = man;
  levels.EffortLevels = harness::reasoningLevelsFor(in.Model, in.Provider, man);
  command = harness::applyReasoningEffort(command, p.Effort, levels);
  if (!p.Effort.empty() && man.EffortInputTemplate.find("{{effort}}") != std::string::npos)
    p.EffortInput = util::replaceAll(man.EffortInputTemplate, "{{effort}}", p.Effort);
  if (!in.Provider.empty() && man.ID == "hermes") command = harness::applyHermesProviderSwap(command, in.Provider);
  p.Command = command;

  p.Title = std::string(util::trimSpace(in.Title));
  if (p.Title.empty()) p.Title = man.Name;
  if (p.Title.empty()) p.Title = "Agent run";
  return p;
}

}  // namespace runs
