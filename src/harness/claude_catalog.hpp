#pragma once
// The Claude Code model catalog: the model families and effort choices of
// `claude --help` (refreshed in the background at most once a minute), the
// model and effort of the user's settings, and the newest versions seen in
// recent transcripts.
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/manifest.hpp"
#include "util/result.hpp"

namespace harness {

struct ClaudeCatalog {
  std::vector<ModelOption> models;
  std::string defaultModel;  // a family word, or ""
  std::vector<std::string> effortLevels;
  std::string defaultEffort;
  std::string source;  // "claude-help", "claude-settings" or ""
};

void hydrateClaudeCatalog(HarnessAdapterManifest& m);
ClaudeCatalog discoverClaudeCatalog(const std::string& path);
// Standard output of `path --help` within `limit`; an error for a failed
// start, a non-zero exit or the limit.
util::Result<std::string> runCLIHelp(std::chrono::milliseconds limit, const std::string& path);
// (models, effort levels) of a help text.
std::pair<std::vector<ModelOption>, std::vector<std::string>> parseClaudeHelpCatalog(std::string_view help);
std::string claudeConfigDirectory();
// (model id, effort) of settings.json.
std::pair<std::string, std::string> readClaudeConfiguredModel(const std::string& dir);
// Family -> newest version in the 40 newest transcripts.
std::map<std::string, std::string> claudeSeenModelVersions(const std::string& dir);
std::vector<ModelOption> mergeConfiguredClaudeModel(const std::vector<ModelOption>& models, std::string_view model,
                                                    const std::vector<std::string>& levels, std::string_view effort);
std::vector<ModelOption> claudeApplyVersionHints(std::vector<ModelOption> models,
                                                 const std::map<std::string, std::string>& seen);
std::string claudeFamilyOf(std::string_view text);
std::string claudeVersionOf(std::string_view text);
bool claudeVersionNewer(std::string_view a, std::string_view b);
std::string claudeFamilyLabel(std::string_view family, std::string_view version);
std::string claudeModelLabel(std::string_view id);

// Tests: forget the cached catalog.
void resetClaudeCatalogForTest();

}  // namespace harness
