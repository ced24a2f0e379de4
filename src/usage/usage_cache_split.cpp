// The walk of the saved usage cache's top level (usage_cache_split.hpp).
//
// A record is skipped by counting its brackets 64 bytes at a time: the
// quotes that open and close strings are found with carry-less
// multiplication, so the brackets inside strings drop out without a look at
// each byte, and nothing is written per token. The text between the records
// (names, colons, commas) is read byte by byte; it is a small part of the
// file.
//
// On x86-64 this file alone is built for AVX2; it runs only after the
// caller has checked the processor. It hands out what it finds and keeps
// nothing, so no container code is built here with AVX2.
#include "usage/usage_cache_split.hpp"

#include <cstdint>

#if defined(__AVX2__) && defined(__PCLMUL__)
#include <immintrin.h>
#endif

namespace usage {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char* skipSpace(const char* p, const char* end) {
  while (p < end && isSpace(*p)) ++p;
  return p;
}

// The bytes of one block of 64 that are a backslash, a quote, an opening
// bracket or a closing one, as bit masks (bit i: byte i).
struct BlockMasks {
  uint64_t backslash, quote, open, close;
};

#if defined(__AVX2__) && defined(__PCLMUL__)

uint64_t maskOf(__m256i lo, __m256i hi, char c) {
  const __m256i v = _mm256_set1_epi8(c);
  const uint32_t a = (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, v));
  const uint32_t b = (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, v));
  return (uint64_t)a | ((uint64_t)b << 32);
}

BlockMasks masksAt(const char* p) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  return {maskOf(lo, hi, '\\'), maskOf(lo, hi, '"'), maskOf(lo, hi, '{') | maskOf(lo, hi, '['),
          maskOf(lo, hi, '}') | maskOf(lo, hi, ']')};
}

// Bit i set when an odd number of bits at or below i are set.
uint64_t prefixXor(uint64_t m) {
  const __m128i all = _mm_set1_epi8((char)0xFF);
  return (uint64_t)_mm_cvtsi128_si64(_mm_clmulepi64_si128(_mm_set_epi64x(0, (long long)m), all, 0));
}

#else

BlockMasks masksAt(const char* p) {
  BlockMasks m{};
  for (int i = 0; i < 64; ++i) {
    const uint64_t bit = uint64_t(1) << i;
    switch (p[i]) {
      case '\\': m.backslash |= bit; break;
      case '"': m.quote |= bit; break;
      case '{':
      case '[': m.open |= bit; break;
      case '}':
      case ']': m.close |= bit; break;
      default: break;
    }
  }
  return m;
}

uint64_t prefixXor(uint64_t m) {
  for (int s = 1; s < 64; s *= 2) m ^= m << s;
  return m;
}

#endif

// The characters a backslash escapes, given the block's backslashes and
// whether the last block ended in an escaping one (carried in `carry`).
uint64_t escapedBy(uint64_t backslash, uint64_t& carry) {
  backslash &= ~carry;
  const uint64_t followsEscape = backslash << 1 | carry;
  const uint64_t evenBits = 0x5555555555555555ull;
  const uint64_t oddStarts = backslash & ~evenBits & ~followsEscape;
  uint64_t evenStarts;
  carry = __builtin_add_overflow(oddStarts, backslash, &evenStarts) ? 1 : 0;
  const uint64_t invert = evenStarts << 1;
  return (evenBits ^ invert) & followsEscape;
}

// Just past the bracket that closes the one at `p` (outside any string),
// counting brackets of both kinds alike (the record's own parse checks that
// they pair up); null when the text ends first. Reads whole blocks: up to
// 63 bytes past `end`, which the caller's padding allows.
const char* containerEnd(const char* p, const char* end) {
  uint64_t carry = 0, inString = 0;
  int64_t depth = 0;
  for (const char* block = p; block < end; block += 64) {
    BlockMasks m = masksAt(block);
    const size_t left = size_t(end - block);
    const uint64_t valid = left >= 64 ? ~uint64_t(0) : (uint64_t(1) << left) - 1;
    const uint64_t quotes = m.quote & ~escapedBy(m.backslash & valid, carry) & valid;
    const uint64_t strings = prefixXor(quotes) ^ inString;
    inString = uint64_t(int64_t(strings) >> 63);
    uint64_t brackets = (m.open | m.close) & ~strings & valid;
    const uint64_t opens = m.open;
    while (brackets) {
      const int i = __builtin_ctzll(brackets);
      brackets &= brackets - 1;
      depth += (opens >> i) & 1 ? 1 : -1;
      if (depth == 0) return block + i + 1;
    }
  }
  return nullptr;
}

// Just past the quote that closes the string opening at `p`; null when the
// text ends first. Like containerEnd, reads up to 63 bytes past `end`.
const char* stringEnd(const char* p, const char* end) {
  ++p;
#if defined(__AVX2__)
  const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\');
  while (p < end) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    uint32_t hits =
        (uint32_t)_mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)));
    if (end - p < 32) hits &= (uint32_t(1) << (end - p)) - 1;
    if (!hits) {
      p += 32;
      continue;
    }
    p += __builtin_ctz(hits);
    if (*p == '"') return p + 1;
    p += 2;  // the escaped character
  }
#else
  for (; p < end; ++p) {
    if (*p == '"') return p + 1;
    if (*p == '\\') ++p;
  }
#endif
  return nullptr;
}

// Just past a number or literal: its checks are the caller's.
const char* scalarEnd(const char* p, const char* end) {
  while (p < end && !isSpace(*p) && *p != ',' && *p != '}' && *p != ']' && *p != '"' && *p != '{' && *p != '[') ++p;
  return p;
}

}  // namespace

bool splitCacheMembers(std::string_view bytes, size_t padded, CacheMemberFn each, void* ctx) {
  if (padded < bytes.size() + 64) return false;
  const char* const end = bytes.data() + bytes.size();
  const char* p = skipSpace(bytes.data(), end);
  if (p == end || *p != '{') return false;
  p = skipSpace(p + 1, end);
  if (p < end && *p == '}') return skipSpace(p + 1, end) == end;
  for (;;) {
    if (p == end || *p != '"') return false;
    const char* q = stringEnd(p, end);
    if (!q) return false;
    const std::string_view name(p, size_t(q - p));
    p = skipSpace(q, end);
    if (p == end || *p != ':') return false;
    p = skipSpace(p + 1, end);
    if (p == end) return false;
    const bool record = *p == '{';
    if (record || *p == '[') q = containerEnd(p, end);
    else if (*p == '"') q = stringEnd(p, end);
    else q = scalarEnd(p, end);
    if (!q || q == p) return false;
    each(ctx, name, std::string_view(p, size_t(q - p)), record);
    p = skipSpace(q, end);
    if (p == end) return false;
    if (*p == '}') return skipSpace(p + 1, end) == end;
    if (*p != ',') return false;
    p = skipSpace(p + 1, end);
  }
}

}  // namespace usage
