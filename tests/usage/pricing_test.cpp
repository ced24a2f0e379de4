/*
 * Checks how a price table is parsed, seeded to disk and cached, and how it turns token counts
 * into dollars. loadPricing builds a pricingTable from JSON text; computeCost then prices one
 * tokAgg for a provider and model and returns a known flag beside the amount. The file tests point
 * the pricing path at a temporary folder and take one PricingCache through several loads, whose
 * order matters because each result depends on the table and the file left by the step before. The
 * last test covers the counts themselves: headline totals per provider and sums that stop at the
 * largest value.
 */
#include <gtest/gtest.h>

#include "usage/pricing.hpp"
#include "usage_test_support.hpp"
#include "util/statepaths.hpp"

namespace usage {
namespace {

using namespace usage_test;

// For codex the cached count is a part of input, not an addition to it: the cost takes cached
// tokens at their own price and only input minus cached at the input price.
tokAgg codexTokens(int64_t input, int64_t cached, int64_t output) {
  tokAgg t;
  t.Input = input;
  t.CachedInput = cached;
  t.Output = output;
  return t;
}

TEST(Pricing, EmbeddedTableLoadsEveryEntry) {
  pricingTable t = loadPricing(defaultPricingJSON());
  EXPECT_TRUE(t.rawValid);
  EXPECT_EQ(t.models.size(), 18u);
  EXPECT_EQ(t.aliases.size(), 21u);
  ASSERT_TRUE(t.models.at("gpt-5.5").LongContext);
  EXPECT_EQ(t.models.at("gpt-5.5").LongContext->ThresholdInputTokens, 270000);
  // This row has no tier of its own, yet ComputeCostRules expects the name to be charged at
  // long-context prices, which it takes from its alias target.
  EXPECT_FALSE(t.models.at("gpt-5.5-codex").LongContext);
  EXPECT_EQ(t.models.at("claude-opus-4-8").Billing, "subscription");
  EXPECT_EQ(t.priceKey("claude-fable-5"), "claude-opus-4-8");
}

TEST(Pricing, ComputeCostRules) {
  const pricingTable t = loadPricing(defaultPricingJSON());
  // known tells a free model from an unpriced one, since both cost 0: a local codex model is known
  // at 0, an unlisted name is unknown at 0.
  struct Case {
    const char* name;
    const char* provider;
    const char* model;
    tokAgg tokens;
    bool local;
    bool known;
    double usd;
  };
  // One million tokens of each kind makes the cost the plain sum of the four per-million prices.
  tokAgg claude;
  claude.Input = 1'000'000;
  claude.Output = 1'000'000;
  claude.CacheWrite = 1'000'000;
  claude.CacheRead = 1'000'000;
  // Passing the threshold reprices the whole input, not just the excess: 270,000 tokens at 5 cost
  // 1.35, while 270,001 at 10 plus 1,000 output at 45 cost 2.74501. With 300 cached out of 100
  // input, the uncached part is held at zero rather than going negative, leaving 300 at 0.5.
  const Case cases[] = {
      {"gemini is never priced", "gemini", "gemini-2.5-pro", codexTokens(10, 0, 10), false, false, 0},
      {"the same model under codex is", "codex", "gemini-2.5-pro", codexTokens(100'000, 0, 0), false, true, 0.2},
      {"local codex model is free", "codex", "qwen3-coder", codexTokens(500, 0, 5), true, true, 0},
      {"local gemini stays unknown", "gemini", "gemma", codexTokens(500, 0, 5), true, false, 0},
      {"glm is never priced", "glm", "gpt-5.5", codexTokens(1, 0, 1), false, false, 0},
      {"at the threshold: base prices", "codex", "gpt-5.5", codexTokens(270000, 0, 0), false, true, 270000 * 5.0 / 1e6},
      {"above it: long-context prices", "codex", "gpt-5.5", codexTokens(270001, 0, 1000), false, true,
       (270001 * 10.0 + 1000 * 45.0) / 1e6},
      {"alias takes the target's tier", "codex", "gpt-5.5-codex", codexTokens(270001, 1, 0), false, true,
       (1 * 1.0 + 270000 * 10.0) / 1e6},
      {"cached beyond input prices no uncached part", "codex", "gpt-5.4", codexTokens(100, 300, 0), false, true,
       300 * 0.5 / 1e6},
      {"claude uses all four prices", "claude", "claude-sonnet-4-6", claude, false, true, 3.0 + 15.0 + 3.75 + 0.30},
      {"lookup is exact", "claude", "Claude-Sonnet-4-6", claude, false, false, 0},
      {"unknown provider", "hermes", "claude-sonnet-4-6", claude, false, false, 0},
  };
  for (const auto& c : cases) {
    auto cost = t.computeCost(c.provider, c.model, c.tokens, c.local);
    EXPECT_EQ(cost.known, c.known) << c.name;
    EXPECT_NEAR(cost.usd, c.usd, 1e-9) << c.name;
  }
}

// The published per-token prices of the Claude models, as read for the
// built-in table: every id a transcript may carry, dated or not, prices one
// million tokens of each kind at its row.
TEST(Pricing, ClaudeModelsAsPublished) {
  const pricingTable t = loadPricing(defaultPricingJSON());
  struct Row {
    const char* model;
    double input, output, cacheWrite, cacheRead;
  } rows[] = {
      {"claude-opus-4-8", 5, 25, 6.25, 0.5},
      {"claude-opus-4-7", 5, 25, 6.25, 0.5},
      {"claude-opus-4-6", 5, 25, 6.25, 0.5},
      {"claude-opus-4-5-20251101", 5, 25, 6.25, 0.5},
      {"claude-opus-4-1-20250805", 15, 75, 18.75, 1.5},
      {"claude-opus-4-20250514", 15, 75, 18.75, 1.5},
      {"claude-3-opus-20240229", 15, 75, 18.75, 1.5},
      {"claude-sonnet-4-6", 3, 15, 3.75, 0.3},
      {"claude-sonnet-4-5-20250929", 3, 15, 3.75, 0.3},
      {"claude-sonnet-4-20250514", 3, 15, 3.75, 0.3},
      {"claude-3-7-sonnet-20250219", 3, 15, 3.75, 0.3},
      {"claude-haiku-4-5-20251001", 1, 5, 1.25, 0.1},
      {"claude-3-5-haiku-20241022", 0.8, 4, 1, 0.08},
      // A later release of a family, and the family's own name.
      {"claude-sonnet-4-5-20270101", 3, 15, 3.75, 0.3},
      {"claude-opus-4-1", 15, 75, 18.75, 1.5},
  };
  for (const auto& r : rows) {
    for (int kind = 0; kind < 4; ++kind) {
      tokAgg tok;
      // field and price must list the kinds in the same order. Only one kind is filled per pass,
      // so two swapped prices cannot cancel out in a sum.
      int64_t* field[] = {&tok.Input, &tok.Output, &tok.CacheWrite, &tok.CacheRead};
      double price[] = {r.input, r.output, r.cacheWrite, r.cacheRead};
      *field[kind] = 1'000'000;
      auto cost = t.computeCost("claude", r.model, tok, false);
      EXPECT_TRUE(cost.known) << r.model;
      EXPECT_NEAR(cost.usd, price[kind], 1e-9) << r.model << " kind " << kind;
    }
  }
  // Not a date: no family fallback.
  EXPECT_EQ(t.priceKey("claude-sonnet-4-5-2025092x"), "");
  // A date suffix needs eight digits: this one has seven, and the one before ends in a letter. A
  // name without a price row gives an empty key.
  EXPECT_EQ(t.priceKey("claude-sonnet-4-5-2025092"), "");
}

TEST(Pricing, ClaudeTokensAboveTheTierOfTheirRequestCostTheTierRate) {
  const pricingTable t = loadPricing(defaultPricingJSON());
  // One request of 1,000,000 input tokens: 200,000 at 3, 800,000 at 6.
  tokAgg one;
  one.Input = 1'000'000;
  // TierInput is the part of Input above 200,000, not an extra amount, so the cost is 0.2 million
  // at 3 plus 0.8 million at 6: 0.60 + 4.80 = 5.40.
  one.TierInput = aboveClaudeTier(one.Input);
  EXPECT_EQ(one.TierInput, 800'000);
  EXPECT_NEAR(t.computeCost("claude", "claude-sonnet-4-5-20250929", one, false).usd, 5.40, 1e-9);
  EXPECT_NEAR(t.computeCost("claude", "claude-sonnet-4-20250514", one, false).usd, 5.40, 1e-9);
  // The same tokens in five requests of 200,000 stay at the base rate.
  tokAgg five;
  for (int i = 0; i < 5; ++i) {
    tokAgg r;
    r.Input = 200'000;
    // The excess must be taken per request, before add: five times 0 here. Taken from the summed
    // 1,000,000 it would be 800,000, and the cost 5.40 instead of 3.00.
    r.TierInput = aboveClaudeTier(r.Input);
    five.add(r);
  }
  EXPECT_NEAR(t.computeCost("claude", "claude-sonnet-4-5", five, false).usd, 3.0, 1e-9);
  // Each kind has its own tier rate; a model without a tier ignores the parts.
  tokAgg all;
  all.Output = all.CacheWrite = all.CacheRead = 300'000;
  all.TierOutput = all.TierCacheWrite = all.TierCacheRead = 100'000;
  EXPECT_NEAR(t.computeCost("claude", "claude-sonnet-4-5", all, false).usd,
              (200'000 * (15 + 3.75 + 0.3) + 100'000 * (22.5 + 7.5 + 0.6)) / 1e6, 1e-9);
  EXPECT_NEAR(t.computeCost("claude", "claude-opus-4-8", all, false).usd, 300'000 * (25 + 6.25 + 0.5) / 1e6, 1e-9);
}

TEST(Pricing, AnUneditedOldSeedGivesWayToTheCurrentTable) {
  TempDir d;
  const std::string path = d.path + "/prices.json";
  env::ScopedOverride env("QUORVEL_BETA_PRICING", path);
  writeAll(path, readAll(fixture("pricing_seed_2026-06-26.json")));
  PricingCache cache;
  loadPricingCached(cache);
  EXPECT_EQ(cache.table.models.size(), 18u);
  // The file on disk is replaced too, not just the table in the cache.
  EXPECT_EQ(readAll(path), defaultPricingJSON());
  // An edited one is the owner's and stays in force.
  std::string edited = readAll(fixture("pricing_seed_2026-06-26.json"));
  // Replaces the first such price by text of the same 12 characters. If the seed held no match,
  // find would return npos and replace would throw.
  edited.replace(edited.find("\"input\": 5.0"), 12, "\"input\": 5.5");
  writeAll(path, edited);
  // The load above has just rewritten the file, so a fixed old time makes sure this edit shows as
  // a changed modification time. The 10 models expected below are the old seed's, against 18 in
  // the current table.
  setMTime(path, 1'700'000'000);
  loadPricingCached(cache);
  EXPECT_EQ(cache.table.models.size(), 10u);
  EXPECT_EQ(readAll(path), edited);
}

TEST(Pricing, ClaudeWithoutCacheWritePriceUsesOneAndAQuarterInput) {
  // A null price counts as absent, not as zero, so one million cache-write tokens cost 2 * 1.25 =
  // 2.50.
  pricingTable t = loadPricing(R"({"m":{"input":2,"output":1,"cacheWrite":null,"cacheRead":0}})");
  tokAgg tok;
  tok.CacheWrite = 1'000'000;
  auto cost = t.computeCost("claude", "m", tok, false);
  EXPECT_TRUE(cost.known);
  EXPECT_DOUBLE_EQ(cost.usd, 2.5);
}

TEST(Pricing, BadMembersAndBadFiles) {
  // Members are judged one by one: the text price and the bare number drop out without harming
  // "good", which needs no more than an input price. The text as a whole is still valid JSON, so
  // rawValid holds.
  pricingTable t = loadPricing(R"({"_meta":{"unit":"per_mtok"},"good":{"input":1},"bad":{"input":"x"},"n":7})");
  EXPECT_EQ(t.models.size(), 1u);
  EXPECT_TRUE(t.models.count("good"));
  EXPECT_TRUE(t.rawValid);

  // Not JSON: no prices, and no raw text that could not be embedded as JSON.
  pricingTable broken = loadPricing("{\"a\": ");
  EXPECT_TRUE(broken.models.empty());
  EXPECT_FALSE(broken.rawValid);
  EXPECT_TRUE(broken.raw.empty());
}

TEST(Pricing, CachedLoadSeedsAMissingFolderAndFallsBackToTheEmbeddedTable) {
  TempDir d;
  // Neither "deep" nor "er" exists yet; the first load has to create both before it can write the
  // seed.
  const std::string path = d.path + "/deep/er/prices.json";
  env::ScopedOverride env("QUORVEL_BETA_PRICING", path);
  EXPECT_EQ(usagePricingPath(), path);

  PricingCache cache;
  loadPricingCached(cache);
  EXPECT_EQ(cache.table.models.size(), 18u);
  EXPECT_EQ(readAll(path), std::string(defaultPricingJSON()));  // the seed is a byte copy

  // A file that prices nothing stands for the request that loads it ...
  writeAll(path, R"({"_meta":{}})");
  setMTime(path, 1'700'000'000);
  loadPricingCached(cache);
  EXPECT_TRUE(cache.table.models.empty());
  EXPECT_EQ(cache.table.raw, R"({"_meta":{}})");
  // ... and the embedded table from the next one on, without a new seed.
  loadPricingCached(cache);
  EXPECT_EQ(cache.table.models.size(), 18u);
  EXPECT_EQ(readAll(path), R"({"_meta":{}})");

  // An edited file is loaded once its modification time changes.
  writeAll(path, R"({"x":{"input":9}})");
  // The time differs from the one set above; an unchanged time would not count as an edit.
  setMTime(path, 1'700'000'100);
  loadPricingCached(cache);
  EXPECT_EQ(cache.table.models.size(), 1u);
  // Deleting it keeps the last table.
  ::unlink(path.c_str());
  // The file was missing at the first load as well, but now the cache already holds a model, so
  // the count stays 1 instead of going back to 18.
  loadPricingCached(cache);
  EXPECT_EQ(cache.table.models.size(), 1u);
}

TEST(Tokens, HeadlineAndSaturation) {
  // Powers of two show which counts enter a headline: claude adds all four (15), glm leaves out
  // the cache write of 4 (11). codex reads Total, gemini OutputGen, and grok gets 0.
  tokAgg t;
  t.Input = 1;
  t.Output = 2;
  t.CacheWrite = 4;
  t.CacheRead = 8;
  t.Total = 100;
  t.OutputGen = 7;
  EXPECT_EQ(headlineTokens("claude", t), 15);
  EXPECT_EQ(headlineTokens("codex", t), 100);
  EXPECT_EQ(headlineTokens("gemini", t), 7);
  EXPECT_EQ(headlineTokens("glm", t), 11);
  EXPECT_EQ(headlineTokens("grok", t), 0);

  tokAgg big;
  big.Input = INT64_MAX - 1;
  big.ContextPeak = 5;
  tokAgg more;
  more.Input = 10;
  more.ContextPeak = 3;
  // Input stops at INT64_MAX instead of wrapping, and ContextPeak keeps the larger value: 5, not 5
  // + 3.
  big.add(more);
  EXPECT_EQ(big.Input, INT64_MAX);
  EXPECT_EQ(big.ContextPeak, 5);
  EXPECT_EQ(headlineTokens("claude", big), INT64_MAX);
}

}  // namespace
}  // namespace usage
