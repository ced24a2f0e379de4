#pragma once
// The harness list as the operator commands show it.
#include <string>
#include <vector>

#include "util/json.hpp"

namespace ops {

struct providerSummary {
  std::string id, name, status;
  std::string healthState;  // the health's "state", "" when none
  json health;              // the harness's health record; null when it has none
};

// Every harness of the registry, in its listing order.
std::vector<providerSummary> collectProviders();
json providersJSON(const std::vector<providerSummary>& providers);

}  // namespace ops
