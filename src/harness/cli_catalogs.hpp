#pragma once
// Model catalogs printed by the harness tools themselves: Antigravity and
// Grok ("models"), and the secondary tools Droid, OpenClaw, opencode and
// Cursor's agent. Each listing is cached and refreshed in the background; a
// lookup never waits for a tool.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/manifest.hpp"

namespace harness {

// Antigravity.
std::vector<ModelOption> discoverAgyCatalog(const std::string& path);
std::vector<ModelOption> parseAgyCatalog(std::string_view listing);
std::string agyModelLabel(std::string_view line);

// Grok.
struct GrokCatalog {
  std::vector<ModelOption> models;
  std::string defaultModel;
  bool signInKnown = false;
  bool signedIn = false;
};
GrokCatalog discoverGrokCatalog(const std::string& path);
GrokCatalog parseGrokCatalog(std::string_view listing);
std::pair<std::vector<std::string>, std::string> grokReasoningContract(std::string_view id);
void hydrateGrokCatalog(HarnessAdapterManifest& m);

// Droid, OpenClaw, opencode, Cursor's agent.
struct ListedCatalog {
  std::vector<ModelOption> models;
  std::string defaultModel;
};
std::vector<ModelOption> parseLineModelCatalog(std::string_view listing);
ListedCatalog parseOpenClawCatalog(std::string_view listing);
ListedCatalog parseDroidCatalog(std::string_view listing);
void hydrateSecondaryCatalog(HarnessAdapterManifest& m);

// Tests: forget every cached listing.
void resetCLICatalogsForTest();

}  // namespace harness
