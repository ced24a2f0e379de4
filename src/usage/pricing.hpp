#pragma once
// List prices (US dollars per million tokens) and the cost of one model's
// tokens at those prices. The cost is a list-price equivalent, never a
// billed amount; whether it is known at all is as much a result as the sum.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "usage/tokens.hpp"
#include "util/json_fwd.hpp"

namespace usage {

// The embedded default table as the text a seed file holds, built once from
// the rows of the built-in price list (pricing_default.cpp).
const std::string& defaultPricingJSON();
// Seeds that earlier versions wrote: a price file still byte-for-byte one of
// them was never edited, so the current built-in table replaces it.
bool isOutdatedPricingSeed(std::string_view bytes);

struct longCtx {
  int64_t ThresholdInputTokens = 0;
  double Input = 0, Output = 0, CacheRead = 0;
  std::optional<double> CacheWrite;  // none: 1.25 x the tier's input
};

struct modelPrice {
  double Input = 0, Output = 0, CacheRead = 0;
  std::optional<double> CacheWrite;
  std::string Billing;  // "subscription" or "api"
  std::optional<longCtx> LongContext;
};

struct pricingTable {
  std::map<std::string, std::string> aliases;  // model name -> table key
  std::map<std::string, modelPrice> models;
  // The bytes the table was loaded from, kept only when they are valid JSON
  // (the usage document embeds them verbatim); empty otherwise.
  std::string raw;
  bool rawValid = false;
  // `raw` as the usage document embeds it (members in file order), parsed
  // once with the table; null when it is not JSON.
  std::shared_ptr<const ordered_json> rawJSON;

  struct Cost {
    double usd = 0;
    bool known = false;
  };
  Cost computeCost(std::string_view provider, std::string_view model, const tokAgg& t, bool local) const;
  // The two halves of computeCost, for a caller that prices one model many
  // times: the row a model name resolves to (null when none, see priceKey),
  // and the cost of tokens at a resolved row.
  const modelPrice* priceOf(std::string_view model) const;
  static Cost costAt(std::string_view provider, const modelPrice* price, const tokAgg& t, bool local);
  // The table key a model name resolves to, or "" when the table has no entry:
  // the name itself or its alias, then the same without a trailing release
  // date ("claude-sonnet-4-5-20250929" is priced as "claude-sonnet-4-5" when
  // the table has no entry of its own for the dated id).
  std::string priceKey(std::string_view model) const;
};

// Never fails: bytes that are not a JSON object give a table without prices.
pricingTable loadPricing(std::string_view bytes);

// `QUORVEL_BETA_PRICING` when set, else "pricing.json" in the base state folder.
std::string usagePricingPath();

// The process's table in force and the modification time of the file it came
// from. Guarded by the usage lock.
struct PricingCache {
  pricingTable table;
  bool haveMTime = false;
  int64_t mtimeNs = 0;
  // Changes with every table loaded (never repeats in a process), so that
  // what was worked out by one table is known to still hold.
  uint64_t generation = 0;
};

// Brings `cache` up to date with the price file (caller holds the usage lock):
// a changed file is loaded even when it prices nothing; while the table in
// force prices nothing, the embedded table stands in and, when no file
// exists yet, is written as the seed.
void loadPricingCached(PricingCache& cache);

}  // namespace usage
