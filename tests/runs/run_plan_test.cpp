// What a run creation launches and types, from the request and the harness.
#include <gtest/gtest.h>

#include "harness/manifest.hpp"
#include "runs/run_plan.hpp"

namespace runs {
namespace {

// Checks how planAgentRun turns a request and a harness manifest into a command line, a seed text
// typed later, a title and an effort input. This helper builds a manifest from command templates
// alone, and the tests set further fields where they need them.
harness::HarnessAdapterManifest manifest(std::map<std::string, std::string> templates) {
  harness::HarnessAdapterManifest m;
  m.ID = "fake";
  m.Name = "Fake";
  m.EntryPoint = "fake";
  m.CommandTemplates = std::move(templates);
  return m;
}

TEST(RunPlan, EmptyRequestIsAPlainShell) {
  RunPlan p = planAgentRun({}, {});
  EXPECT_EQ(p.Shell, "cmd");
  EXPECT_EQ(p.Title, "Agent run");
  EXPECT_EQ(p.Command, "");
  EXPECT_EQ(p.Seed, "");
}

TEST(RunPlan, TaskPlaceholders) {
  struct Case {
    std::string tmpl, task;
    bool quoteRaw;
    std::string command, seed;
  } cases[] = {
      {"fake run {{task}}", "it's", false, "fake run 'it'\\''s'", ""},
      {"fake", "do it", false, "fake", "do it"},
      {"fake\n/go {{task}} now", "x y", false, "fake", "/go x y now"},
      {"fake -p {{task_raw}}", "a b", false, "fake -p a b", ""},
      // A task from a companion envelope is quoted even here.
      {"fake -p {{task_raw}}", "a; b", true, "fake -p 'a; b'", ""},
      // A control character never reaches the line.
      {"fake run {{task}}", "a\x03; b", false, "fake run 'a; b'", ""},
  };
  // A placeholder on the template's first line puts the task in the command and leaves the seed
  // empty. Without one the task becomes the seed, and template text after a newline becomes the
  // seed with the task filled in unquoted.
  for (const auto& c : cases) {
    RunPlanInput in;
    in.Shell = "bash";
    in.Task = c.task;
    in.QuoteRaw = c.quoteRaw;
    RunPlan p = planAgentRun(in, manifest({{"task", c.tmpl}}));
    EXPECT_EQ(p.Command, c.command) << c.tmpl;
    EXPECT_EQ(p.Seed, c.seed) << c.tmpl;
  }
}

TEST(RunPlan, CommandAndTaskCuts) {
  RunPlanInput in;
  // The two-byte character fills bytes 1024 and 1025, so a cut at 1024 would split it; it is
  // dropped whole and 1023 bytes remain.
  in.Command = std::string(1023, 'c') + "\xC3\xA9" + std::string(976, 'd');
  in.Task = std::string(9000, 't');
  RunPlan p = planAgentRun(in, {});
  EXPECT_EQ(p.Command, std::string(1023, 'c'));
  EXPECT_EQ(p.Seed.size(), 8192u);
}

TEST(RunPlan, EffortInputTypedWhenTheHarnessSelectsByInput) {
  auto m = manifest({{"interactive", "fake"}});
  m.EffortLevels = {"low", "high"};
  m.EffortInputTemplate = "/think {{effort}}";
  RunPlanInput in;
  in.Effort = "high";
  RunPlan p = planAgentRun(in, m);
  EXPECT_EQ(p.Command, "fake");
  EXPECT_EQ(p.Effort, "high");
  EXPECT_EQ(p.EffortInput, "/think high");
  // The request gives no title, so the manifest's name is used.
  EXPECT_EQ(p.Title, "Fake");
}

}  // namespace
}  // namespace runs
