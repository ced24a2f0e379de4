/*
 * Picks the harness for a research task and builds the prompt text for it. The choice reads the
 * environment and the harness registry afresh on each call, while the prompt depends on its
 * arguments alone.
 */
#include "fabric/fabric_research.hpp"

#include "harness/registry.hpp"
#include "util/env.hpp"
#include "util/strings.hpp"

namespace fabric {

util::Result<harness::HarnessAdapterManifest> researchHarness() {
  std::string configured(util::trimSpace(env::get("TARVIK_RESEARCH_HARNESS")));
  if (!configured.empty()) {
    auto [m, ok] = harness::findHarness(configured);
    if (ok && m.Status == "installed") return m;
    return util::fail("configured research harness is not installed");
  }
  auto list = harness::allHarnesses();
  // The order is the outer loop, so rank decides and not the registry's own sequence: with gemini
  // listed before codex and both installed, codex is returned.
  for (const auto& id : kResearchHarnessOrder)
    for (const auto& m : list)
      if (m.ID == id && m.Status == "installed") return m;
  return util::fail("no supported research harness is installed");
}

std::string researchTaskPrompt(std::string_view, std::string_view query, const std::vector<std::string>& sources,
                               int64_t maxSteps) {
  std::string out = "Research this question for Ustrel:\n\n";
  out += query;
  out += "\n\n";
  if (sources.empty()) {
    out += "No seed sources were supplied. Discover relevant primary sources.";
  } else {
    out += "Seed sources (verify them; do not assume they are correct):";
    for (const auto& s : sources) out += "\n- " + s;
  }
  // A 0, which decodeResearchPayload also yields for a missing "max_steps", prints as 12; a 5
  // stays 5.
  out += "\n\nUse at most " + std::to_string(maxSteps == 0 ? 12 : maxSteps) +
         " investigation steps. Prefer primary sources, distinguish facts from inference, and finish with a concise "
         "synthesis plus a citation list containing direct URLs. Do not perform purchases, send messages, change "
         "credentials, or modify source code.";
  return out;
}

}  // namespace fabric
