#pragma once
// The Codex model catalog: the tool's own models cache and the model its
// configuration names, read on every call.
#include <string>
#include <vector>

#include "harness/manifest.hpp"

namespace harness {

struct CodexCatalog {
  std::vector<ModelOption> models;
  std::string defaultModel;
  bool found = false;
};

// CODEX_HOME, else ~/.codex; "" without a home folder.
std::string codexHomeDir();
CodexCatalog discoverCodexCatalog();
// The top-level `model = "..."` of a config.toml (a trailing comment
// outside quotes dropped), checked; "" otherwise.
std::string readCodexConfiguredModel(const std::string& path);
void hydrateCodexCatalog(HarnessAdapterManifest& m);

}  // namespace harness
