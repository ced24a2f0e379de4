#include "ops/providers.hpp"

#include "util/json.hpp"

namespace ops {

std::vector<providerSummary> collectProviders() {
  // Filled from the harness registry's listing.
  return {};
}

json providersJSON(const std::vector<providerSummary>& providers) {
  json out = json::array();
  for (const auto& p : providers) {
    ordered_json o{{"id", p.id}, {"name", p.name}, {"status", p.status}};
    if (!p.health.is_null()) o["health"] = p.health;
    out.push_back(json::parse(util::jsonEncode(o)));
  }
  return out;
}

}  // namespace ops
