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

  // Every field summed, except ContextPeak, which keeps the larger.
  void add(const tokAgg& o);
  bool operator==(const tokAgg&) const = default;
};

// Keys "input", "output", ...; zero fields are left out.
json tokAggJSON(const tokAgg& t);
// Reads what tokAggJSON wrote; members that are missing or not integers stay 0.
tokAgg tokAggFromJSON(const json& j);

// "claude": Input+Output+CacheWrite+CacheRead; "codex": Total; "gemini":
// OutputGen; "glm": Input+Output+CacheRead; anything else 0.
int64_t headlineTokens(std::string_view provider, const tokAgg& t);

}  // namespace usage
