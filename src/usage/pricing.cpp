/*
 * Reads model prices and aliases from JSON and works out what token counts cost, with rates per
 * million tokens. loadPricingCached chooses between the file and the built-in table, and install
 * parses the chosen bytes and gives the cache a new generation. To price a model, priceKey
 * resolves its name through aliases and release dates, and costAt applies the provider's formula.
 * An empty Cost means that no price applies, unlike {0, true}, which is a known cost of nothing.
 */
#include "usage/pricing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>

#include <nlohmann/json.hpp>

#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json_read.hpp"
#include "util/statepaths.hpp"

namespace usage {

namespace {

// An absent or null member is no error. `bad` is set on a wrong type and never cleared, so one
// flag can gather the outcome of many reads.
std::optional<double> num(const ordered_json& o, const char* key, bool& bad) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) {
    bad = true;
    return std::nullopt;
  }
  return it->get<double>();
}

std::optional<modelPrice> decodeModel(const ordered_json& v) {
  if (!v.is_object()) return std::nullopt;
  bool bad = false;
  modelPrice p;
  p.Input = num(v, "input", bad).value_or(0);
  p.Output = num(v, "output", bad).value_or(0);
  p.CacheRead = num(v, "cacheRead", bad).value_or(0);
  // Stays optional, unlike the other rates: costAt must tell a missing rate, which it derives from
  // the input rate, from a rate of 0.
  p.CacheWrite = num(v, "cacheWrite", bad);
  if (auto it = v.find("billing"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    p.Billing = it->get<std::string>();
  }
  if (auto it = v.find("longContext"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    longCtx lc;
    if (auto t = it->find("thresholdInputTokens"); t != it->end() && !t->is_null()) {
      if (!t->is_number_integer()) return std::nullopt;
      // An unsigned value past INT64_MAX is capped; a plain cast would turn it negative, and any
      // token count would then exceed the threshold.
      lc.ThresholdInputTokens =
          t->is_number_unsigned() ? (int64_t)std::min<uint64_t>(t->get<uint64_t>(), INT64_MAX) : t->get<int64_t>();
    }
    lc.Input = num(*it, "input", bad).value_or(0);
    lc.Output = num(*it, "output", bad).value_or(0);
    lc.CacheRead = num(*it, "cacheRead", bad).value_or(0);
    lc.CacheWrite = num(*it, "cacheWrite", bad);
    p.LongContext = lc;
  }
  // Checked last because the longContext rates set it too. One rate of the wrong type rejects the
  // whole model, which would otherwise be priced with a 0 in its place.
  if (bad) return std::nullopt;
  return p;
}

}  // namespace

pricingTable loadPricing(std::string_view bytes) {
  pricingTable t;
  // Parsed once, in file order: the table reads it, the usage document
  // embeds it as it stands.
  auto parsed = std::make_shared<ordered_json>(util::jsonParseOrdered(bytes));
  // Bytes that do not parse give an empty table with rawValid unset; valid JSON that is no object
  // keeps its raw text but has no models.
  if (parsed->is_discarded()) return t;
  t.raw = std::string(bytes);
  t.rawValid = true;
  t.rawJSON = parsed;
  const ordered_json& doc = *parsed;
  if (!doc.is_object()) return t;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& key = it.key();
    if (key == "_meta") continue;
    if (key == "aliases") {
      if (!it->is_object()) continue;
      // Filled aside and moved in only when complete, so one value of a wrong type drops all the
      // aliases, not just those after it. Null values are skipped.
      std::map<std::string, std::string> aliases;
      bool ok = true;
      for (auto a = it->begin(); a != it->end() && ok; ++a) {
        if (a->is_string()) aliases[a.key()] = a->get<std::string>();
        else if (!a->is_null()) ok = false;
      }
      if (ok) t.aliases = std::move(aliases);
      continue;
    }
    // An entry that does not decode is left out, and the others still load.
    if (auto p = decodeModel(*it)) t.models[key] = *p;
  }
  return t;
}

namespace {
// "name-YYYYMMDD" without its date; "" when the name ends in none.
std::string_view withoutReleaseDate(std::string_view name) {
  // Ten is the shortest match: one character, the hyphen and eight digits, so "m-20250101" gives
  // "m". The digits are not checked to form a real date.
  if (name.size() < 10 || name[name.size() - 9] != '-') return {};
  for (char c : name.substr(name.size() - 8))
    if (c < '0' || c > '9') return {};
  return name.substr(0, name.size() - 9);
}
}  // namespace

std::string pricingTable::priceKey(std::string_view model) const {
  auto lookup = [&](std::string_view m) -> std::string {
    std::string name(m);
    // An alias goes before a model of the same name and is followed once: one that points to
    // another alias finds a price only if that name is itself a model.
    if (auto a = aliases.find(name); a != aliases.end()) name = a->second;
    return models.count(name) ? name : std::string();
  };
  // The full name is tried first, so an entry for a dated release wins over the one for its
  // family.
  std::string key = lookup(model);
  if (key.empty())
    if (std::string_view family = withoutReleaseDate(model); !family.empty()) key = lookup(family);
  return key;
}

const modelPrice* pricingTable::priceOf(std::string_view model) const {
  std::string key = priceKey(model);
  if (key.empty()) return nullptr;
  auto it = models.find(key);
  // Points into `models`, so it holds only until the table is replaced, as install does.
  return it == models.end() ? nullptr : &it->second;
}

pricingTable::Cost pricingTable::computeCost(std::string_view provider, std::string_view model, const tokAgg& t,
                                             bool local) const {
  // Skips the name lookup where costAt would not use the price.
  if (provider == "gemini" || provider == "glm" || local) return costAt(provider, nullptr, t, local);
  return costAt(provider, priceOf(model), t, local);
}

pricingTable::Cost pricingTable::costAt(std::string_view provider, const modelPrice* price, const tokAgg& t,
                                        bool local) {
  // Comes before the local check, so these providers get an empty Cost even for local use.
  if (provider == "gemini" || provider == "glm") return {};
  if (local) return {0, true};
  if (!price) return {};
  const modelPrice& p = *price;
  if (provider == "codex") {
    double in = p.Input, out = p.Output, cr = p.CacheRead;
    // Past the threshold all the tokens take the long context rates, not just those beyond it.
    if (p.LongContext && t.Input > p.LongContext->ThresholdInputTokens) {
      in = p.LongContext->Input;
      out = p.LongContext->Output;
      cr = p.LongContext->CacheRead;
    }
    // Input includes the cached tokens here: 1000 with 800 cached leaves 200 at the full rate.
    // More cached than input counts as 0, never as a negative amount.
    double uncached = t.Input > t.CachedInput ? (double)t.Input - (double)t.CachedInput : 0.0;
    double usd = ((double)t.CachedInput * cr + uncached * in + (double)t.Output * out) / 1'000'000.0;
    return {usd, true};
  }
  if (provider == "claude") {
    // Without a rate of its own, a cache write costs a quarter more than input: 5 for an input
    // rate of 4.
    double cw = p.CacheWrite ? *p.CacheWrite : 1.25 * p.Input;
    double usd = (double)t.Input * p.Input + (double)t.Output * p.Output + (double)t.CacheWrite * cw +
                 (double)t.CacheRead * p.CacheRead;
    // The tokens of one request beyond the tier, counted by the scanner,
    // cost the tier's rate instead of the base rate.
    if (p.LongContext) {
      const longCtx& lc = *p.LongContext;
      double lcw = lc.CacheWrite ? *lc.CacheWrite : 1.25 * lc.Input;
      // The base sum already covers the tier's tokens, so only the difference in rates is added.
      // At input rates of 3 and 6, 1,000,000 tokens with 200,000 in the tier cost 3 + 0.2 * 3 =
      // 3.6.
      usd += (double)t.TierInput * (lc.Input - p.Input) + (double)t.TierOutput * (lc.Output - p.Output) +
             (double)t.TierCacheWrite * (lcw - cw) + (double)t.TierCacheRead * (lc.CacheRead - p.CacheRead);
    }
    return {usd / 1'000'000.0, true};
  }
  return {};
}

std::string usagePricingPath() {
  if (std::string p = env::get("QUORVEL_BETA_PRICING"); !p.empty()) return p;
  return util::joinPath(util::baseStateDir(), "pricing.json");
}

namespace {

// Loads the table from `bytes`. The same bytes as the table in force (the
// seed file just written, read back) give the same table: it stays, and so
// does what was worked out by it.
void install(PricingCache& cache, std::string_view bytes) {
  // Shared by all caches, so no two installs get the same generation; it starts at 1 because 0
  // marks a cache not yet filled.
  static std::atomic<uint64_t> next{1};
  if (cache.generation != 0 && cache.table.rawValid && cache.table.raw == bytes) return;
  cache.table = loadPricing(bytes);
  cache.generation = next++;
}

}  // namespace

void loadPricingCached(PricingCache& cache) {
  std::string path = usagePricingPath();
  struct stat st;
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists) {
    int64_t mt = (int64_t)st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec;
    // Any difference counts, so a file put back with an earlier time is read as well.
    if (!cache.haveMTime || cache.mtimeNs != mt) {
      if (auto bytes = util::readFile(path)) {
        if (isOutdatedPricingSeed(*bytes)) {
          // Our own old seed, never edited: it would hide every model priced
          // since. The current table takes its place, in memory and on disk.
          install(cache, defaultPricingJSON());
          (void)util::writeFileAtomic(path, defaultPricingJSON(), 0600);
          // Writing changed the file's time; without a second look the next call would load it
          // again.
          if (::stat(path.c_str(), &st) == 0) mt = (int64_t)st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec;
          cache.haveMTime = true;
          cache.mtimeNs = mt;
          return;
        }
        install(cache, *bytes);
        cache.haveMTime = true;
        // This time was taken before the read, so a change made in between shows as a new time on
        // the next call.
        cache.mtimeNs = mt;
        return;
      }
    }
  }
  // Reached when the file is unchanged, absent or unreadable. A table with models stays in force
  // even if its file is gone; one without any gives way to the built-in prices.
  if (!cache.table.models.empty()) return;
  install(cache, defaultPricingJSON());
  if (!util::ensureDir(util::dirName(path), 0700)) return;
  // A file already there is left as it is, even if no prices could be read from it.
  if (!util::fileExists(path) && util::writeFileAtomic(path, defaultPricingJSON(), 0600) &&
      ::stat(path.c_str(), &st) == 0) {
    // The seed is the table in force: it need not be read back (and hashed)
    // until it changes.
    cache.haveMTime = true;
    cache.mtimeNs = (int64_t)st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
}

}  // namespace usage
