// Custom manifests: normalisation, the stored file, and concurrent installs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "fixtures/fakecli.hpp"
#include "harness/builtin_table.hpp"
#include "harness/custom_harnesses.hpp"
#include "harness/harness.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

using harness::HarnessAdapterManifest;

namespace {

// Follows a custom manifest from JSON text through normalisation to the stored list and back.
// Decoding checks types only; normalising then edits the manifest in place and reports an error if
// no usable tool remains. Installing adds it to the list file or replaces the entry with the same
// id, and loading skips records it cannot use. The last test covers the built-in table and the
// choice of a command. When the text does not decode, the helper here records a failure and goes
// on with an empty manifest.
HarnessAdapterManifest decode(const std::string& text) {
  auto m = harness::manifestFromJSON(json::parse(text));
  EXPECT_TRUE(m.has_value()) << text;
  return m.value_or(HarnessAdapterManifest{});
}

// Success is returned as an empty string, so one table can hold both the accepted and the refused
// manifests.
std::string normalizeError(const std::string& text) {
  auto m = decode(text);
  auto st = harness::normalizeHarnessManifest(m);
  return st ? "" : st.error();
}

}  // namespace

TEST(NormalizeManifest, Errors) {
  // A name alone is enough for an id, so "My Tool" gets past the first check and fails only for
  // want of a command. An id and a name made of punctuation leave nothing to build an id from. A
  // local server entry needs no command, but its address must not be a public one such as 8.8.8.8.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({})", "id and name required"},
      {R"({"id":"?!","name":"..."})", "id and name required"},
      {R"({"id":"x","name":"   "})", "id and name required"},
      {R"({"name":"My Tool"})", "entrypoint or command_templates.interactive required"},
      {R"({"name":"T","command_templates":{"interactive":"   "}})",
       "entrypoint or command_templates.interactive required"},
      {R"({"name":"T","server_kind":"ollama","base_url":"http://8.8.8.8:11434"})",
       "address must be on this PC or your own private network"},
      {R"({"name":"T","entrypoint":"t"})", ""},
      {R"({"name":"T","server_kind":"ollama","base_url":"http://127.0.0.1:11434/"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeError(c.body), c.error) << c.body;
}

TEST(NormalizeManifest, CleansEveryField) {
  std::string longTemplate(600, 'x'), longResume(300, 'r');
  // Nearly every field breaks some rule, so that one pass shows what is trimmed, cut, filtered or
  // cleared. The last five keys are ones a manifest from outside may not set for itself.
  json in = {
      {"name", " My Tool "},
      {"command_templates", {{"task", "  mytool run {{task}}  "}, {"serve", longTemplate}}},
      {"description", std::string(239, 'd') + "\xC3\xA9"},  // a 2-byte character across the 240-byte cut
      {"env_keys", json::array()},
      {"models",
       {{{"id", "bad id!"}},
        {{"id", " good-1 "},
         {"label", std::string(47, 'l') + "\xC3\xA9"},
         {"arg", "Gemini 3 (High)"},
         {"effort_levels", {" High", "high", "turbo", "LOW"}},
         {"default_effort", "HIGH"}},
        {{"id", "good-2"}, {"arg", std::string(65, 'a')}, {"effort_levels", {"low"}}, {"default_effort", "medium"}}}},
      {"default_model", "not valid!"},
      {"model_flag_template", "--model x"},
      {"effort_levels", {" High", "high", "turbo", "LOW"}},
      {"default_effort", "HIGH"},
      {"effort_flag_template", "--effort {{effort}}"},
      {"resume_template", longResume},
      {"health_check", {{"install_probe", "  "}, {"auth_probe", ""}}},
      {"builtin", true},
      {"status", "installed"},
      {"path", "/x"},
      {"health", {{"installed", true}}},
      {"has_resume", true},
  };
  // For i from 0 to 15 this gives KEY_0 to KEY_9 and then KEY_0 to KEY_5 again. The last four are
  // LATE_16 to LATE_19.
  for (int i = 0; i < 20; ++i)
    in["env_keys"].push_back(i < 16 ? "KEY_" + std::to_string(i % 10) : "LATE_" + std::to_string(i));
  HarnessAdapterManifest m = decode(in.dump());
  ASSERT_TRUE(harness::normalizeHarnessManifest(m));
  // No id was given, so it is made from the trimmed name, lowercased and with a hyphen for the
  // space.
  EXPECT_EQ(m.ID, "my-tool");
  EXPECT_EQ(m.Name, "My Tool");
  // With no entry point and no interactive template, the task template is used, this time trimmed.
  EXPECT_EQ(m.EntryPoint, "mytool run {{task}}");
  EXPECT_EQ(m.templateOf("serve"), std::string(512, 'x'));
  EXPECT_EQ(m.templateOf("task"), "  mytool run {{task}}  ");  // values are not trimmed
  // The text is 241 bytes long. A plain cut at 240 would leave half of the last character, so that
  // character is dropped whole and 239 bytes remain.
  EXPECT_EQ(m.Description, std::string(239, 'd'));
  EXPECT_EQ(m.DefaultShell, "cmd");
  // Only the first 16 are looked at: ten distinct names, none of the late ones.
  EXPECT_EQ(m.EnvKeys.size(), 10u);
  EXPECT_EQ(m.Capabilities, (std::vector<std::string>{"interactive", "tasks"}));
  ASSERT_EQ(m.Models.size(), 2u);
  EXPECT_EQ(m.Models[0].ID, "good-1");
  EXPECT_EQ(m.Models[0].Label, std::string(47, 'l'));
  // Arg may hold spaces and brackets, unlike an id.
  EXPECT_EQ(m.Models[0].Arg, "Gemini 3 (High)");
  EXPECT_EQ(m.Models[0].EffortLevels, (std::vector<std::string>{"high", "low"}));
  EXPECT_EQ(m.Models[0].DefaultEffort, "high");
  // An Arg of 65 characters is cleared rather than cut, since a shortened name would select a
  // different model or none.
  EXPECT_EQ(m.Models[1].Arg, "");
  // The default "medium" is not among this model's levels, which hold only low.
  EXPECT_EQ(m.Models[1].DefaultEffort, "");
  EXPECT_EQ(m.DefaultModel, "");
  // A flag template without a placeholder has nowhere to put the model, so it is cleared.
  EXPECT_EQ(m.ModelFlagTemplate, "");
  EXPECT_EQ(m.EffortLevels, (std::vector<std::string>{"high", "low"}));
  EXPECT_EQ(m.DefaultEffort, "high");
  EXPECT_EQ(m.ResumeTemplate, std::string(256, 'r'));
  // Both probes are blank, so the whole health check is removed and not kept as an empty one.
  EXPECT_FALSE(m.HealthCheck.has_value());
  EXPECT_FALSE(m.Builtin);
  EXPECT_TRUE(m.Status.empty() && m.Path.empty() && !m.Health && !m.HasResume);
}

TEST(NormalizeManifest, EffortsWithoutATemplateGoTogether) {
  // The flag template lacks {{effort}} and is discarded. That leaves no way to pass an effort to
  // the tool, so the levels and the default are removed with it.
  auto m = decode(R"({"name":"T","entrypoint":"t","effort_levels":["high"],"default_effort":"high",
                      "effort_flag_template":"--effort high"})");
  ASSERT_TRUE(harness::normalizeHarnessManifest(m));
  EXPECT_TRUE(m.EffortLevels.empty());
  EXPECT_TRUE(m.DefaultEffort.empty());
  EXPECT_TRUE(m.EffortFlagTemplate.empty());
  // An input template keeps them.
  auto k = decode(R"({"name":"T","entrypoint":"t","effort_levels":["high"],"effort_input_template":"/e {{effort}}"})");
  ASSERT_TRUE(harness::normalizeHarnessManifest(k));
  EXPECT_EQ(k.EffortLevels, (std::vector<std::string>{"high"}));
}

TEST(NormalizeManifest, LocalServerFields) {
  auto m = decode(R"({"name":"Box","server_kind":"Ollama ","base_url":"http://localhost:11434/",
                      "start_command":"  ollama serve "})");
  ASSERT_TRUE(harness::normalizeHarnessManifest(m));
  EXPECT_EQ(m.ServerKind, "ollama");
  // The closing slash is removed from the address.
  EXPECT_EQ(m.BaseURL, "http://localhost:11434");
  EXPECT_EQ(m.Provider, "local");
  // The start command, once trimmed, serves as both the entry point and the interactive template.
  EXPECT_EQ(m.EntryPoint, "ollama serve");
  EXPECT_EQ(m.templateOf("interactive"), "ollama serve");
}

TEST(NormalizeManifest, WrongTypesDoNotDecode) {
  // One wrong type fails the whole manifest; the field is not just skipped. The last case is a
  // list where an object is expected.
  for (const char* bad : {R"({"name":5})", R"({"models":{"id":"x"}})", R"({"env_keys":"A"})",
                          R"({"command_templates":{"interactive":1}})", R"([])"})
    EXPECT_FALSE(harness::manifestFromJSON(json::parse(bad)).has_value()) << bad;
  // Keys are matched without regard to case.
  EXPECT_EQ(decode(R"({"NAME":"x","EntryPoint":"y"})").EntryPoint, "y");
}

TEST(CustomStore, SaveWritesOwnerOnlyWithoutPerCallFields) {
  fakecli::FakeTools env;
  auto m = decode(R"({"id":"mine","name":"Mine","entrypoint":"mine"})");
  // These fields describe the state at one call, so they are filled in here to show that saving
  // does not carry them into the file.
  m.Builtin = true;
  m.Status = "installed";
  m.Path = "/bin/mine";
  m.Health = harness::HarnessHealth{true, true, "cli_login", "ready", "", ""};
  m.HasResume = m.HasDoneHook = true;
  ASSERT_TRUE(harness::saveCustomHarnesses({m}));
  const std::string path = harness::harnessStatePath();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file, and its folder is equally closed to others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(util::dirName(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto raw = util::readFile(path).value();
  EXPECT_NE(raw.find("\n  {\n    \"id\": \"mine\""), std::string::npos) << raw;  // two-space indentation
  json doc = json::parse(raw);
  ASSERT_TRUE(doc.is_array());
  // The three flags are written as false, while status, path and health are left out altogether.
  EXPECT_EQ(doc[0]["builtin"], false);
  EXPECT_EQ(doc[0]["has_resume"], false);
  EXPECT_EQ(doc[0]["has_done_hook"], false);
  for (const char* k : {"status", "path", "health"}) EXPECT_FALSE(doc[0].contains(k)) << k;
  // No temporary file is left beside it.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(util::dirName(path))) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST(CustomStore, LoadSkipsWhatItCannotUse) {
  fakecli::FakeTools env;
  const std::string path = harness::harnessStatePath();
  // Creates the folder first because nothing has been saved yet in this environment. A failed
  // ASSERT inside the lambda leaves only the lambda, not the test.
  auto write = [&](const std::string& s) {
    util::ensureDir(util::dirName(path));
    ASSERT_TRUE(util::writeFileAtomic(path, s));
  };
  EXPECT_TRUE(harness::loadCustomHarnesses().empty());  // no file
  write(R"({"id":"x","name":"X"})");
  EXPECT_TRUE(harness::loadCustomHarnesses().empty());  // an object, not a list
  write("[not json");
  EXPECT_TRUE(harness::loadCustomHarnesses().empty());
  // One bad record: the file goes aside and the readable records stay.
  write(R"([{"id":"x","name":"X"},{"id":"y","name":7}])");
  // The second record has a number for its name and does not decode, but it must not take the good
  // one down with it.
  auto kept = harness::loadCustomHarnesses();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].ID, "x");
  EXPECT_EQ(harness::loadCustomHarnesses().size(), 1u);  // written back
  // A record without a name or with an empty id is skipped, and a stored builtin mark is not
  // believed.
  write(R"([{"id":"x","name":"X","builtin":true},{"id":"nameless"},{"id":"","name":"Idless"}])");
  auto list = harness::loadCustomHarnesses();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, "x");
  EXPECT_FALSE(list[0].Builtin);
}

TEST(CustomStore, ConcurrentInstallsAllSurviveAndReplaceInPlace) {
  fakecli::FakeTools env;
  // Each install reads the list, changes it and writes it back. If two threads overlapped in that,
  // one would overwrite the other's entry and fewer than eight would be left.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i] {
      // The number in the name gives each tool its own id, so no install replaces another.
      auto m = decode(R"({"name":"Tool )" + std::to_string(i) + R"(","entrypoint":"t"})");
      ASSERT_TRUE(harness::normalizeHarnessManifest(m));
      ASSERT_TRUE(harness::installCustomHarness(m));
    });
  for (auto& t : threads) t.join();
  auto list = harness::loadCustomHarnesses();
  ASSERT_EQ(list.size(), 8u);
  // The threads finish in no fixed order, so the test takes whichever entry came first.
  std::string firstID = list[0].ID;
  auto again = decode(R"({"id":")" + firstID + R"(","name":"Renamed","entrypoint":"t2"})");
  ASSERT_TRUE(harness::normalizeHarnessManifest(again));
  ASSERT_TRUE(harness::installCustomHarness(again));
  list = harness::loadCustomHarnesses();
  // Installing under an existing id neither adds an entry nor moves it: there are still eight, and
  // the renamed one is still first.
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[0].ID, firstID);
  EXPECT_EQ(list[0].Name, "Renamed");
}

TEST(BuiltinTable, CommandHelpers) {
  auto table = harness::builtinHarnesses();
  ASSERT_EQ(table.size(), 15u);
  std::vector<std::string> ids;
  for (const auto& m : table) {
    ids.push_back(m.ID);
    EXPECT_TRUE(m.Builtin);
    // The provider looked up by id and the one in the table must agree, so a new entry has to be
    // right in both.
    EXPECT_EQ(harness::providerForHarnessID(m.ID), m.Provider) << m.ID;
  }
  // The order is checked as well, and the lines below rely on it when they pick entries 0 and 1.
  EXPECT_EQ(ids, (std::vector<std::string>{"claude-code", "codex", "gemini", "gemini-live", "ollama", "grok",
                                           "powershell", "wsl-bash", "droid", "pi", "hermes", "agy", "opencode",
                                           "openclaw", "cursor-agent"}));
  EXPECT_EQ(harness::harnessAuthSetupCommand(table[1]), "codex login --device-auth");
  EXPECT_EQ(harness::harnessAuthSetupCommand(table[0]), "claude");
  HarnessAdapterManifest m;
  m.EntryPoint = " entry ";
  m.CommandTemplates = std::map<std::string, std::string>{{"interactive", "   "}, {"task", " t {{task}} "}};
  // The blank interactive template is passed over and the task template comes next, trimmed. Once
  // that is erased, the trimmed entry point is the last resort.
  EXPECT_EQ(harness::firstHarnessCommand(m), "t {{task}}");
  m.CommandTemplates->erase("task");
  EXPECT_EQ(harness::firstHarnessCommand(m), "entry");
}
