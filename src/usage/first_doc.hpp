#pragma once
// The sums of the default usage document (30 days, every provider), worked
// out by the seed while it reads the saved cache: the first request after a
// start then need not add up thousands of records itself. They are handed
// to one request, and only while they are what that request would work out:
// the same published cache, price table and window.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "usage/doc_sums.hpp"
#include "usage/usage_cache.hpp"

namespace usage {

inline constexpr int kDefaultUsageDays = 30;

struct FirstDoc {
  std::weak_ptr<const AggMap> cache;  // the map they were added up from
  uint64_t pricingGeneration = 0;
  pricingTable pricing;  // the sums price by it
  std::optional<DocSums> sums;
  nlohmann::ordered_json sessions;  // the rows of sums, as the document lists them
};

// Offers them to the next request, in place of any offered before.
void offerFirstDoc(std::unique_ptr<FirstDoc> doc);
// The offered sums when they are what a request for `days` and `filter`
// from `cache`, priced by the table of `pricingGeneration`, would work out
// at `now`; handed out once. Null otherwise; offered sums that can no
// longer match (another cache, table or day) are let go.
std::unique_ptr<FirstDoc> takeFirstDoc(const AggMap* cache, int days, std::string_view filter,
                                       uint64_t pricingGeneration, util::WallTime now);
void dropFirstDoc();
// Whether sums are on offer (tests).
bool firstDocOffered();

}  // namespace usage
