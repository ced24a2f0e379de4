#pragma once
// The token record every usage view adds up, and the one headline number
// that stands for it per provider.
#include <cstdint>
#include <string_view>

#include "util/json_fwd.hpp"

namespace usage {

// Adds two counts, stopping at the ends of the 64-bit range: the counts come
// from files any local program can write.
int64_t satAdd(int64_t a, int64_t b);

struct tokAgg {
  int64_t Input = 0;
  int64_t Output = 0;
  int64_t CacheWrite = 0;
  int64_t CacheRead = 0;
  int64_t CachedInput = 0;
  int64_t Reasoning = 0;
  int64_t Total = 0;
  int64_t OutputGen = 0;
  int64_t Thoughts = 0;
  int64_t ContextPeak = 0;
  // The parts of Input, Output, CacheWrite and CacheRead that lay above the
  // long-context tier of their own request (Claude prices the tokens of one
  // kind beyond 200,000 in one request at the tier's rate). Already counted
  // in the four fields above; only the price reads these.
  int64_t TierInput = 0;
  int64_t TierOutput = 0;
  int64_t TierCacheWrite = 0;
  int64_t TierCacheRead = 0;

  // Every field summed, except ContextPeak, which keeps the larger.
  void add(const tokAgg& o);
  bool operator==(const tokAgg&) const = default;
};

// The counts of a tokAgg by their JSON names (the cache files' keys).
struct tokField {
  const char* key;
  int64_t tokAgg::*member;
};
inline constexpr tokField kTokFields[] = {
    {"input", &tokAgg::Input},
    {"output", &tokAgg::Output},
    {"cacheWrite", &tokAgg::CacheWrite},
    {"cacheRead", &tokAgg::CacheRead},
    {"cachedInput", &tokAgg::CachedInput},
    {"reasoning", &tokAgg::Reasoning},
    {"total", &tokAgg::Total},
    {"outputGen", &tokAgg::OutputGen},
    {"thoughts", &tokAgg::Thoughts},
    {"contextPeak", &tokAgg::ContextPeak},
    {"tierInput", &tokAgg::TierInput},
    {"tierOutput", &tokAgg::TierOutput},
    {"tierCacheWrite", &tokAgg::TierCacheWrite},
    {"tierCacheRead", &tokAgg::TierCacheRead},
};

// Where Claude's long-context tier starts: tokens of one kind in one request.
inline constexpr int64_t kClaudeTierTokens = 200'000;

// The part of one request's `count` above the tier.
inline int64_t aboveClaudeTier(int64_t count) { return count > kClaudeTierTokens ? count - kClaudeTierTokens : 0; }

// Keys "input", "output", ...; zero fields are left out.
json tokAggJSON(const tokAgg& t);
// Reads what tokAggJSON wrote; members that are missing or not integers stay 0.
tokAgg tokAggFromJSON(const json& j);

// "claude": Input+Output+CacheWrite+CacheRead; "codex": Total; "gemini":
// OutputGen; "glm": Input+Output+CacheRead; anything else 0.
int64_t headlineTokens(std::string_view provider, const tokAgg& t);

}  // namespace usage
