#include "usage/pricing.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "util/crypto.hpp"

namespace usage {
namespace {

// The built-in list prices, US dollars per million tokens. Each row carries
// the day its prices were read; "pricing.json" overrides the whole table.
enum class Tier { absent, none, priced };

// The long-context tier: prices above the threshold. `absent` leaves the
// field out, `none` writes it as null.
struct LongContext {
  Tier tier;
  int64_t threshold;
  double input, output;
  std::optional<double> cacheWrite;  // empty: left out
  double cacheRead;
};

// One model's entry as it is written.
struct PriceRow {
  const char* key;
  double input, output;
  std::optional<double> cacheWrite;    // empty: written as null
  std::optional<double> cacheWrite1h;  // empty: left out
  double cacheRead;
  std::optional<double> storagePerHour;  // empty: left out
  const char* billing;
  LongContext longContext;
  const char* source;
  const char* asOf;
  const char* confidence;
  const char* note;  // "" for none
};

constexpr const char* kAnthropic = "https://www.anthropic.com/pricing";
constexpr const char* kOpenAI = "https://openai.com/api/pricing/";
constexpr const char* kGoogle = "https://ai.google.dev/gemini-api/docs/pricing";
// The day the current Claude prices were read from the vendor's published
// list; the rows dated earlier kept their own day.
constexpr const char* kClaudeRead = "2026-12-16";
constexpr const char* kFirst = "2026-06-26";

// Claude runs through the subscription and every other price follows from
// input and output: a 5-minute cache write costs 1.25 x input, a 1-hour write
// 2 x input, a cache read input / 10; above the long-context threshold input
// and the cache prices double and output takes 1.5 x.
struct ClaudeRow {
  const char* key;
  double input, output;
  bool longContext;
  const char* asOf;
};
const ClaudeRow kClaude[] = {
    {"claude-opus-4-8", 5.0, 25.0, false, kFirst},       {"claude-sonnet-4-6", 3.0, 15.0, false, kFirst},
    {"claude-haiku-4-5", 1.0, 5.0, false, kFirst},       {"claude-opus-4-5", 5.0, 25.0, false, kClaudeRead},
    {"claude-opus-4-1", 15.0, 75.0, false, kClaudeRead}, {"claude-opus-4", 15.0, 75.0, false, kClaudeRead},
    {"claude-3-opus", 15.0, 75.0, false, kClaudeRead},   {"claude-sonnet-4-5", 3.0, 15.0, true, kClaudeRead},
    {"claude-sonnet-4", 3.0, 15.0, true, kClaudeRead},   {"claude-3-7-sonnet", 3.0, 15.0, false, kClaudeRead},
    {"claude-3-5-haiku", 0.8, 4.0, false, kClaudeRead},
};
constexpr const char* kClaudeTierNote =
    "Tokens of one kind beyond 200,000 in one request are priced at the longContext rates.";

PriceRow claudeRow(const ClaudeRow& c) {
  const double write = c.input * 1.25, read = c.input / 10;
  LongContext lc{Tier::none, 0, 0, 0, {}, 0};
  if (c.longContext) lc = {Tier::priced, kClaudeTierTokens, c.input * 2, c.output * 1.5, write * 2, read * 2};
  const char* note = c.longContext ? kClaudeTierNote : "";
  return {c.key, c.input, c.output, write, c.input * 2, read, {}, "subscription", lc, kAnthropic, c.asOf, "high", note};
}

// OpenAI and Gemini bill per call; their cacheRead is the cached-input price
// and they have no cache-write price. All were read on the first day.
struct ApiRow {
  const char* key;
  double input, output, cacheRead;
  std::optional<double> storagePerHour;  // empty: left out
  LongContext longContext;
  const char* source;
  const char* confidence;
  const char* note;  // "" for none
};
constexpr LongContext kNoTier{Tier::absent, 0, 0, 0, {}, 0};
constexpr LongContext kGeminiProTier{Tier::priced, 200000, 4.0, 18.0, {}, 0.4};
const ApiRow kApiRows[] = {
    {"gpt-5.5", 5.0, 30.0, 0.5, {}, {Tier::priced, 270000, 10.0, 45.0, {}, 1.0}, kOpenAI, "high", ""},
    {"gpt-5.5-codex",
     5.0,
     30.0,
     0.5,
     {},
     kNoTier,
     kOpenAI,
     "medium",
     "No standalone codex SKU; bills at gpt-5.5 rates (or Codex credits in the Codex app)"},
    {"gpt-5.4", 5.0, 30.0, 0.5, {}, kNoTier, kOpenAI, "low", "Priced as gpt-5.5 pending a distinct published SKU"},
    {"gpt-5.4-mini", 1.25, 10.0, 0.125, {}, kNoTier, kOpenAI, "low", "Approx mini-tier; re-verify"},
    {"gemini-3.1-pro", 2.0, 12.0, 0.2, 4.5, kGeminiProTier, kGoogle, "high", ""},
    {"gemini-2.5-pro", 2.0, 12.0, 0.2, 4.5, kGeminiProTier, kGoogle, "medium",
     "Priced same as gemini-3.1-pro base tier. Gemini cost is shown UNKNOWN by the dashboard because prompt/total "
     "tokens are not reliably local."},
    {"gemini-2.5-flash", 0.3, 2.5, 0.03, {}, kNoTier, kGoogle, "medium", ""},
};

PriceRow apiRow(const ApiRow& r) {
  return {r.key, r.input,       r.output, {},     {},           r.cacheRead, r.storagePerHour,
          "api", r.longContext, r.source, kFirst, r.confidence, r.note};
}

// Model names as transcripts write them, to the row that prices them. A
// dated id without an alias of its own falls back to its family's row by
// dropping the date (pricingTable::priceKey).
const std::pair<const char*, const char*> kAliases[] = {
    {"gpt-5.5-codex", "gpt-5.5"},
    {"gemini-3-pro", "gemini-3.1-pro"},
    {"gemini-3.1-pro-preview", "gemini-3.1-pro"},
    {"gemini-3-flash-preview", "gemini-2.5-flash"},
    {"claude-haiku-4-5-20251001", "claude-haiku-4-5"},
    {"claude-opus-4-7", "claude-opus-4-8"},
    {"claude-fable-5", "claude-opus-4-8"},
    {"claude-opus-4-6", "claude-opus-4-8"},
    {"claude-opus-4-5-20251101", "claude-opus-4-5"},
    {"claude-opus-4-1-20250805", "claude-opus-4-1"},
    {"claude-opus-4-0", "claude-opus-4"},
    {"claude-opus-4-20250514", "claude-opus-4"},
    {"claude-3-opus-20240229", "claude-3-opus"},
    {"claude-3-opus-latest", "claude-3-opus"},
    {"claude-sonnet-4-5-20250929", "claude-sonnet-4-5"},
    {"claude-sonnet-4-0", "claude-sonnet-4"},
    {"claude-sonnet-4-20250514", "claude-sonnet-4"},
    {"claude-3-7-sonnet-20250219", "claude-3-7-sonnet"},
    {"claude-3-7-sonnet-latest", "claude-3-7-sonnet"},
    {"claude-3-5-haiku-20241022", "claude-3-5-haiku"},
    {"claude-3-5-haiku-latest", "claude-3-5-haiku"},
};

constexpr const char* kMetaNote =
    "List prices per 1M tokens. cacheWrite = default 5-min write (1.25x input for Anthropic). cacheWrite1h = 1-hour "
    "write (2x input). cacheRead = cache hit. For OpenAI/Gemini, cacheWrite is null and cacheRead is the "
    "cached-input/hit price. Anthropic models run via Pro/Max subscription for this user -> $ is API-EQUIVALENT LIST "
    "VALUE, not billed spend. Edit this file to change rates; bump asOf when you do.";

nlohmann::ordered_json rowJSON(const PriceRow& r) {
  using oj = nlohmann::ordered_json;
  oj e;
  e["input"] = r.input;
  e["output"] = r.output;
  e["cacheWrite"] = r.cacheWrite ? oj(*r.cacheWrite) : oj(nullptr);
  if (r.cacheWrite1h) e["cacheWrite1h"] = *r.cacheWrite1h;
  e["cacheRead"] = r.cacheRead;
  if (r.storagePerHour) e["cacheStoragePerMtokPerHour"] = *r.storagePerHour;
  e["unit"] = "per_mtok";
  e["currency"] = "USD";
  e["billing"] = r.billing;
  const LongContext& t = r.longContext;
  if (t.tier == Tier::none) e["longContext"] = nullptr;
  if (t.tier == Tier::priced) {
    oj lc;
    lc["thresholdInputTokens"] = t.threshold;
    lc["input"] = t.input;
    lc["output"] = t.output;
    if (t.cacheWrite) lc["cacheWrite"] = *t.cacheWrite;
    lc["cacheRead"] = t.cacheRead;
    e["longContext"] = std::move(lc);
  }
  e["source"] = r.source;
  e["asOf"] = r.asOf;
  e["confidence"] = r.confidence;
  if (*r.note) e["note"] = r.note;
  return e;
}

std::string buildDefaultPricing() {
  nlohmann::ordered_json doc;
  doc["_meta"] = {{"unit", "per_mtok"}, {"currency", "USD"}, {"asOf", kClaudeRead}, {"note", kMetaNote}};
  for (const ClaudeRow& c : kClaude) doc[c.key] = rowJSON(claudeRow(c));
  for (const ApiRow& r : kApiRows) doc[r.key] = rowJSON(apiRow(r));
  nlohmann::ordered_json aliases = nlohmann::ordered_json::object();
  for (const auto& [name, key] : kAliases) aliases[name] = key;
  doc["aliases"] = std::move(aliases);
  return doc.dump(2) + "\n";
}

// SHA-256 of the seeds earlier versions wrote.
constexpr std::string_view kOldSeeds[] = {
    "ba1009edba988ef0ecf3ea30705d83fbce6287c8fc98d96abdfcc720852c923b",  // dated 2026-06-26
};

}  // namespace

const std::string& defaultPricingJSON() {
  static const std::string* text = new std::string(buildDefaultPricing());  // never destroyed
  return *text;
}

bool isOutdatedPricingSeed(std::string_view bytes) {
  if (bytes.size() > 64 * 1024) return false;
  std::string h = util::sha256Hex(bytes);
  for (std::string_view old : kOldSeeds)
    if (h == old) return true;
  return false;
}

}  // namespace usage
