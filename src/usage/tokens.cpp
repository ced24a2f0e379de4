/*
 * Adds, saves, loads and ranks token counts without overflowing: sums go through satAdd, which
 * stops at the ends of the 64-bit range. tokAggJSON and tokAggFromJSON walk the same kTokFields
 * table, so a field listed there is written and read back under one key, and a zero left out by
 * the first comes back as zero from the second.
 */
#include "usage/tokens.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

namespace usage {

int64_t satAdd(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // Only operands of the same sign can overflow, so the sign of b alone tells which end was
  // passed.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

void tokAgg::add(const tokAgg& o) {
  Input = satAdd(Input, o.Input);
  Output = satAdd(Output, o.Output);
  CacheWrite = satAdd(CacheWrite, o.CacheWrite);
  CacheRead = satAdd(CacheRead, o.CacheRead);
  CachedInput = satAdd(CachedInput, o.CachedInput);
  Reasoning = satAdd(Reasoning, o.Reasoning);
  Total = satAdd(Total, o.Total);
  OutputGen = satAdd(OutputGen, o.OutputGen);
  Thoughts = satAdd(Thoughts, o.Thoughts);
  // A peak merges by maximum: 50 and 80 give 80, not 130.
  ContextPeak = std::max(ContextPeak, o.ContextPeak);
  TierInput = satAdd(TierInput, o.TierInput);
  TierOutput = satAdd(TierOutput, o.TierOutput);
  TierCacheWrite = satAdd(TierCacheWrite, o.TierCacheWrite);
  TierCacheRead = satAdd(TierCacheRead, o.TierCacheRead);
}

json tokAggJSON(const tokAgg& t) {
  json j = json::object();
  for (const auto& f : kTokFields)
    if (t.*f.member != 0) j[f.key] = t.*f.member;
  return j;
}

tokAgg tokAggFromJSON(const json& j) {
  tokAgg t;
  if (!j.is_object()) return t;
  for (const auto& f : kTokFields) {
    auto it = j.find(f.key);
    if (it == j.end() || !it->is_number_integer()) continue;
    // Capped before the cast, which would otherwise turn 2^63 into a negative count.
    if (it->is_number_unsigned())
      t.*f.member = (int64_t)std::min<uint64_t>(it->get<uint64_t>(), std::numeric_limits<int64_t>::max());
    else t.*f.member = it->get<int64_t>();
  }
  return t;
}

int64_t headlineTokens(std::string_view provider, const tokAgg& t) {
  if (provider == "claude") return satAdd(satAdd(t.Input, t.Output), satAdd(t.CacheWrite, t.CacheRead));
  if (provider == "codex") return t.Total;
  if (provider == "gemini") return t.OutputGen;
  if (provider == "glm") return satAdd(satAdd(t.Input, t.Output), t.CacheRead);
  return 0;
}

}  // namespace usage
