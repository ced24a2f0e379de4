#pragma once
// Runs read back from the run ledger, joined to the transcripts they used,
// and the advice cards of GET "/api/usage/insights".
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http.hpp"
#include "usage/file_agg.hpp"
#include "usage/iso_time.hpp"
#include "util/clock.hpp"

namespace usage {

struct runAttribution {
  std::string RunID, SessionID, HarnessID, Model, Role;
  int64_t EstTokensIn = 0, EstTokensOut = 0;
  double DurationMin = 0;
  std::string Outcome;
  int64_t ApprovalCountWindow = 0;
  std::string Attribution = "none";
  IsoTime start, end;
  std::string cwd, parent, transcript;
  bool done = false;
};

// The cached aggregates; starts a rebuild only when no cache exists.
std::vector<std::shared_ptr<const fileAgg>> usageAggsSnapshot();
// The runs of the ledger, oldest first, at most 2000, joined to `aggs`.
std::vector<runAttribution> buildRunAttribution(const std::vector<std::shared_ptr<const fileAgg>>& aggs,
                                                util::WallTime now);
void joinRunUsage(runAttribution& run, const std::vector<std::shared_ptr<const fileAgg>>& aggs, util::WallTime now);

// Equal after lexical cleaning, compared exactly: paths on Linux differ by case.
bool samePath(std::string_view a, std::string_view b);
int insightModelTier(std::string_view model);
std::string insightPathHash8(std::string_view text);

std::vector<nlohmann::ordered_json> insightOpusWasteCards(const std::vector<runAttribution>& runs, util::WallTime now);
std::vector<nlohmann::ordered_json> insightRetryEscalateCards(const std::vector<runAttribution>& runs,
                                                              util::WallTime now);
std::vector<nlohmann::ordered_json> insightFanoutYieldCards(const std::vector<runAttribution>& runs,
                                                            util::WallTime now);
std::vector<nlohmann::ordered_json> insightBurnRateCards(const nlohmann::ordered_json& history);
nlohmann::ordered_json buildUsageInsights(util::WallTime now);

// GET "/api/usage/insights".
void handleUsageInsights(net::ResponseWriter& w, net::Request& r);

}  // namespace usage
