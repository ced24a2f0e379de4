#pragma once
// What a research task runs: the harness chosen for it and the prompt typed
// into it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "harness/manifest.hpp"
#include "util/result.hpp"

namespace fabric {

// The harnesses tried in turn when TARVIK_RESEARCH_HARNESS is empty.
inline const std::vector<std::string> kResearchHarnessOrder{"codex", "claude-code", "opencode", "gemini",
                                                            "droid", "hermes",      "openclaw"};

// TARVIK_RESEARCH_HARNESS (trimmed, read at every call) when it names an
// installed harness, with no fall-back to the order; else the first
// installed harness of the order.
util::Result<harness::HarnessAdapterManifest> researchHarness();

// The four parts of the prompt, separated by blank lines; at most
// `maxSteps` investigation steps, 12 when it is 0.
std::string researchTaskPrompt(std::string_view schemaVersion, std::string_view query,
                               const std::vector<std::string>& sources, int64_t maxSteps);

}  // namespace fabric
