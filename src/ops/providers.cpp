/*
 * Copies the harness registry into plain records, and turns such records into a JSON array for the
 * operator commands. Both keep the order they are given.
 */
#include "ops/providers.hpp"

#include "harness/manifest.hpp"
#include "harness/registry.hpp"
#include "util/json.hpp"

namespace ops {

std::vector<providerSummary> collectProviders() {
  std::vector<providerSummary> out;
  for (const auto& m : harness::allHarnesses()) {
    providerSummary p{m.ID, m.Name, m.Status, "", json()};
    if (m.Health) {
      p.healthState = m.Health->State;
      p.health = json::parse(util::jsonEncode(harness::healthJSON(*m.Health)));
    }
    out.push_back(std::move(p));
  }
  return out;
}

json providersJSON(const std::vector<providerSummary>& providers) {
  json out = json::array();
  for (const auto& p : providers) {
    ordered_json o{{"id", p.id}, {"name", p.name}, {"status", p.status}};
    // Null marks a harness without a health record, so the key is left out.
    if (!p.health.is_null()) o["health"] = p.health;
    out.push_back(json::parse(util::jsonEncode(o)));
  }
  return out;
}

}  // namespace ops
