#pragma once
// A light walk over the members of one JSON object line, without a parse:
// most transcript lines are tool output that can change nothing but a time
// span, and a full parse of them costs more than everything else a scan
// does. The walk only finds where each value begins and ends (strings are
// skipped by their quotes and backslashes alone); anything it does not
// understand makes it give up, and the caller then parses the line in full
// as before.
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <string>
#include <string_view>
#include <utility>

namespace usage::skim {

inline size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

#if defined(__x86_64__)
// One bit per byte of p[0..16) equal to `c`.
inline unsigned bytesEqual16(const char* p, char c) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
}

// The quotes and the backslashes of p[0..64), one bit per byte.
struct QuoteBits {
  uint64_t quotes, slashes;
};

inline QuoteBits quoteBits64(const char* p) {
  const __m128i q = _mm_set1_epi8('"'), b = _mm_set1_epi8('\\');
  uint64_t quotes = 0, slashes = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    quotes |= (uint64_t)(unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, q)) << (16 * k);
    slashes |= (uint64_t)(unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, b)) << (16 * k);
  }
  return {quotes, slashes};
}

__attribute__((target("avx2"))) inline QuoteBits quoteBits64Wide(const char* p) {
  const __m256i q = _mm256_set1_epi8('"'), b = _mm256_set1_epi8('\\');
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const auto qlo = (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, q));
  const auto qhi = (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, q));
  const auto blo = (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, b));
  const auto bhi = (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, b));
  return {(uint64_t)qlo | (uint64_t)qhi << 32, (uint64_t)blo | (uint64_t)bhi << 32};
}

// A run of backslashes escapes the byte after it when the run is odd;
// pairs of backslashes escape each other. The bytes of a 64-byte block that
// a backslash escapes, from the block's backslashes, without a branch:
// `carry` is 1 when the block's first byte is escaped by the block before,
// and becomes whether the byte after the block is. Of the bytes that follow
// a backslash, those an odd distance from the run's first backslash are
// escaped: the odd bits after a run that starts on an even bit, the even
// ones after a run that starts on an odd bit. Adding the first bit of each
// run that starts on an odd bit to the backslashes carries past that run's
// end, which tells the two kinds apart (out of bit 63: an odd run ends the
// block).
inline uint64_t escapedBytes(uint64_t slashes, uint64_t& carry) {
  constexpr uint64_t even = 0x5555555555555555ULL;
  slashes &= ~carry;  // an escaped backslash escapes nothing
  const uint64_t followsSlash = slashes << 1 | carry;
  const uint64_t oddStarts = slashes & ~even & ~followsSlash;
  uint64_t evenStartRuns;
  carry = __builtin_add_overflow(oddStarts, slashes, &evenStartRuns) ? 1 : 0;
  return (even ^ (evenStartRuns << 1)) & followsSlash;
}

// From `at` on in p[0..n): one past the quote that ends the string, or 0
// with `at` left where fewer than 64 bytes remain (past a byte escaped from
// before). Inside a long string the same few steps run for every block,
// whatever its quotes and backslashes (tool output quotes text often), so
// blocks do not cost mispredicted branches.
template <QuoteBits (*Bits)(const char*)>
__attribute__((always_inline)) inline size_t stringEndBlocks(const char* p, size_t n, size_t& at) {
  uint64_t carry = 0;
  size_t j = at;
  for (; j + 64 <= n; j += 64) {
    const QuoteBits b = Bits(p + j);
    // A block rarely starts escaped: taken as not, the block's steps do not
    // wait for the carry of the one before.
    uint64_t escaped;
    if (__builtin_expect(carry != 0, 0)) {
      escaped = escapedBytes(b.slashes, carry);
    } else {
      uint64_t fresh = 0;
      escaped = escapedBytes(b.slashes, fresh);
      carry = fresh;
    }
    const uint64_t real = b.quotes & ~escaped;
    if (real) return j + (size_t)__builtin_ctzll(real) + 1;
  }
  at = j + carry;
  return 0;
}

inline bool wideStringScan() {
  static const bool wide = __builtin_cpu_supports("avx2");
  return wide;
}

// The end of a string from `j` on, sixteen bytes at a time, for what is
// left after the blocks; npos when it does not close.
inline size_t stringEndTail(const char* p, size_t n, size_t j) {
  while (j + 16 <= n) {
    const unsigned m = bytesEqual16(p + j, '"') | bytesEqual16(p + j, '\\');
    if (m == 0) {
      j += 16;
      continue;
    }
    const unsigned at = (unsigned)__builtin_ctz(m);
    if (p[j + at] == '"') return j + at + 1;
    j += at + 2;
  }
  for (; j < n; ++j) {
    if (p[j] == '"') return j + 1;
    if (p[j] == '\\') ++j;
  }
  return std::string_view::npos;
}

// Most strings of a line are short (keys, ids, times): one look at their
// first 32 bytes finds their end when a quote comes before any backslash.
__attribute__((target("avx2"))) inline size_t stringEndWide(const char* p, size_t n, size_t j) {
  if (j + 32 <= n) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j));
    const uint32_t quotes = (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')));
    const uint32_t slashes = (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')));
    if (quotes && (slashes == 0 || (quotes & -quotes) < (slashes & -slashes)))
      return j + (size_t)__builtin_ctz(quotes) + 1;
  }
  if (j + 64 <= n)
    if (const size_t end = stringEndBlocks<quoteBits64Wide>(p, n, j)) return end;
  return stringEndTail(p, n, j);
}
#endif

// One past the closing quote of the string opened at `i`; npos when unclosed.
// Tool output is most of a transcript's bytes and almost all of it lies in
// strings, so this runs over nearly every byte, 64 bytes at a time, looking
// only at their quotes and backslashes. A backslash takes the byte after it
// along (whatever that is), so runs of backslashes pair up and an escaped
// quote never ends the string. `wide`: 32 bytes per step with AVX2, which
// the processor must have.
inline size_t stringEndOn(std::string_view s, size_t i, bool wide) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t j = i + 1;
#if defined(__x86_64__)
  if (wide) return stringEndWide(p, n, j);
  if (j + 64 <= n)
    if (const size_t end = stringEndBlocks<quoteBits64>(p, n, j)) return end;
  return stringEndTail(p, n, j);
#else
  for (; j < n; ++j) {
    if (p[j] == '"') return j + 1;
    if (p[j] == '\\') ++j;
  }
  return std::string_view::npos;
#endif
}

#if defined(__x86_64__)
__attribute__((noinline)) inline size_t stringEndAfterSixteen(std::string_view s, size_t i) {
  return stringEndOn(s, i, wideStringScan());
}
#endif

// As stringEndOn, with AVX2 where the processor has it. Keys and most
// short texts end within sixteen bytes, before any backslash: those are
// found here, in the caller, without a call.
__attribute__((always_inline)) inline size_t stringEnd(std::string_view s, size_t i) {
#if defined(__x86_64__)
  if (i + 17 <= s.size()) {
    const unsigned quotes = bytesEqual16(s.data() + i + 1, '"'), slashes = bytesEqual16(s.data() + i + 1, '\\');
    if (quotes && (slashes == 0 || (quotes & -quotes) < (slashes & -slashes)))
      return i + 2 + (size_t)__builtin_ctz(quotes);
  }
  return stringEndAfterSixteen(s, i);
#else
  return stringEndOn(s, i, false);
#endif
}

// What a line's bytes hold that the walk does not look at: a byte below
// 0x20 (a control character; the parse rejects one inside a string, where
// it must be escaped, so a walk that does not look inside strings gives
// such a line up) and a byte above 0x7f (then the text must be checked to
// be UTF-8). One pass over the bytes finds both.
struct ByteKinds {
  bool control = false, nonAscii = false;
};

#if defined(__x86_64__)
inline ByteKinds byteKindsNarrow(const char* p, size_t n, size_t& j) {
  const __m128i top = _mm_set1_epi8(0x1f);
  __m128i control = _mm_setzero_si128(), any = _mm_setzero_si128();
  for (; j + 16 <= n; j += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
    control = _mm_or_si128(control, _mm_cmpeq_epi8(_mm_min_epu8(v, top), v));
    any = _mm_or_si128(any, v);
  }
  return {_mm_movemask_epi8(control) != 0, _mm_movemask_epi8(any) != 0};
}

__attribute__((target("avx2"))) inline ByteKinds byteKindsWide(const char* p, size_t n, size_t& j) {
  const __m256i top = _mm256_set1_epi8(0x1f);
  __m256i control = _mm256_setzero_si256(), any = _mm256_setzero_si256();
  for (; j + 32 <= n; j += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j));
    control = _mm256_or_si256(control, _mm256_cmpeq_epi8(_mm256_min_epu8(v, top), v));
    any = _mm256_or_si256(any, v);
  }
  return {_mm256_movemask_epi8(control) != 0, _mm256_movemask_epi8(any) != 0};
}
#endif

inline ByteKinds byteKinds(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t j = 0;
  ByteKinds k;
#if defined(__x86_64__)
  k = wideStringScan() ? byteKindsWide(p, n, j) : byteKindsNarrow(p, n, j);
#endif
  for (; j < n; ++j) {
    k.control = k.control || (unsigned char)p[j] < 0x20;
    k.nonAscii = k.nonAscii || (unsigned char)p[j] > 0x7f;
  }
  return k;
}

// The first byte below 0x20 (a control character, the newline among them)
// from `j` on in p[0..n), or n; `nonAscii` is set when a byte before it lies
// beyond ASCII. A reader finds a line's end and what byteKinds tells of
// it in this one pass; most lines hold no control character but their
// newline, so the pass mostly stops only there.
inline size_t firstControlTail(const char* p, size_t n, size_t j, bool& nonAscii) {
  for (; j < n; ++j) {
    const auto c = (unsigned char)p[j];
    if (c < 0x20) return j;
    nonAscii = nonAscii || c > 0x7f;
  }
  return n;
}

#if defined(__x86_64__)
// Where the first control character lies among 64 bytes whose control and
// high masks are `control` (not 0) and `high`.
inline size_t controlAt(size_t j, uint64_t control, uint64_t high, bool& nonAscii) {
  const unsigned k = (unsigned)__builtin_ctzll(control);
  nonAscii = nonAscii || (high & ((1ULL << k) - 1)) != 0;
  return j + k;
}

inline size_t firstControlNarrow(const char* p, size_t n, size_t j, bool& nonAscii) {
  const __m128i top = _mm_set1_epi8(0x1f);
  __m128i high = _mm_setzero_si128();
  for (; j + 64 <= n; j += 64) {
    __m128i v[4], control = _mm_setzero_si128();
    for (int k = 0; k < 4; ++k) {
      v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j + 16 * k));
      control = _mm_or_si128(control, _mm_cmpeq_epi8(_mm_min_epu8(v[k], top), v[k]));
    }
    if (_mm_movemask_epi8(control)) {
      uint64_t c = 0, h = 0;
      for (int k = 0; k < 4; ++k) {
        c |= (uint64_t)(unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v[k], top), v[k])) << (16 * k);
        h |= (uint64_t)(unsigned)_mm_movemask_epi8(v[k]) << (16 * k);
      }
      nonAscii = nonAscii || _mm_movemask_epi8(high) != 0;
      return controlAt(j, c, h, nonAscii);
    }
    for (int k = 0; k < 4; ++k) high = _mm_or_si128(high, v[k]);
  }
  nonAscii = nonAscii || _mm_movemask_epi8(high) != 0;
  return firstControlTail(p, n, j, nonAscii);
}

__attribute__((target("avx2"))) inline size_t firstControlWide(const char* p, size_t n, size_t j, bool& nonAscii) {
  const __m256i top = _mm256_set1_epi8(0x1f);
  __m256i high = _mm256_setzero_si256();
  for (; j + 64 <= n; j += 64) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j + 32));
    const __m256i clo = _mm256_cmpeq_epi8(_mm256_min_epu8(lo, top), lo);
    const __m256i chi = _mm256_cmpeq_epi8(_mm256_min_epu8(hi, top), hi);
    const __m256i control = _mm256_or_si256(clo, chi);
    if (!_mm256_testz_si256(control, control)) {
      const uint64_t c = (uint64_t)(uint32_t)_mm256_movemask_epi8(clo) | (uint64_t)(uint32_t)_mm256_movemask_epi8(chi)
                                                                             << 32;
      const uint64_t h = (uint64_t)(uint32_t)_mm256_movemask_epi8(lo) | (uint64_t)(uint32_t)_mm256_movemask_epi8(hi)
                                                                            << 32;
      nonAscii = nonAscii || _mm256_movemask_epi8(high) != 0;
      return controlAt(j, c, h, nonAscii);
    }
    high = _mm256_or_si256(high, _mm256_or_si256(lo, hi));
  }
  nonAscii = nonAscii || _mm256_movemask_epi8(high) != 0;
  return firstControlTail(p, n, j, nonAscii);
}
#endif

inline size_t firstControl(const char* p, size_t n, size_t j, bool& nonAscii) {
#if defined(__x86_64__)
  return wideStringScan() ? firstControlWide(p, n, j, nonAscii) : firstControlNarrow(p, n, j, nonAscii);
#else
  return firstControlTail(p, n, j, nonAscii);
#endif
}

// Whether `c` ends a number or a literal: a separator, a closing bracket or
// a blank.
inline bool endsScalar(char c) {
  switch (c) {
    case ',':
    case '}':
    case ']':
    case ' ':
    case '\t':
    case '\r':
    case '\n': return true;
    default: return false;
  }
}

// Whether a key as written is `name` (a literal): compared in place, without
// a call for each of the many keys a line is checked against.
template <size_t N>
inline bool is(std::string_view key, const char (&name)[N]) {
  return key.size() == N - 1 && __builtin_memcmp(key.data(), name, N - 1) == 0;
}

// One past the value that begins at `i`; npos when it is cut off or its
// brackets do not pair up.
inline size_t valueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  const char c = s[i];
  if (c == '"') return stringEnd(s, i);
  if (c == '{' || c == '[') {
    std::string open(1, c);
    for (size_t j = i + 1; j < s.size();) {
      const char d = s[j];
      if (d == '"') {
        j = stringEnd(s, j);
        if (j == std::string_view::npos) return j;
        continue;
      }
      if (d == '{' || d == '[') open.push_back(d);
      else if (d == '}' || d == ']') {
        if (open.back() != (d == '}' ? '{' : '[')) return std::string_view::npos;
        open.pop_back();
        if (open.empty()) return j + 1;
      }
      ++j;
    }
    return std::string_view::npos;
  }
  size_t j = i;
  while (j < s.size() && !endsScalar(s[j])) ++j;
  return j == i ? std::string_view::npos : j;
}

// Walks the object that opens at s[i] in one pass: `member(key, at)` is
// called for each member (the key as written, without its quotes; `at`
// where its value begins) and returns one past that value, or npos to give
// up. A member may so walk its own value (a nested object) instead of
// having it skipped first and walked again. Returns one past the closing
// brace; npos when the text is not an object the walk understands.
template <class F>
size_t walkObject(std::string_view s, size_t i, F&& member) {
  constexpr size_t npos = std::string_view::npos;
  if (i >= s.size() || s[i] != '{') return npos;
  i = skipSpace(s, i + 1);
  if (i < s.size() && s[i] == '}') return i + 1;
  for (;;) {
    if (i >= s.size() || s[i] != '"') return npos;
    const size_t keyEnd = stringEnd(s, i);
    if (keyEnd == npos) return npos;
    const std::string_view key = s.substr(i + 1, keyEnd - i - 2);
    i = skipSpace(s, keyEnd);
    if (i >= s.size() || s[i] != ':') return npos;
    i = skipSpace(s, i + 1);
    const size_t end = member(key, i);
    if (end == npos) return npos;
    i = skipSpace(s, end);
    if (i >= s.size()) return npos;
    if (s[i] == '}') return i + 1;
    if (s[i] != ',') return npos;
    i = skipSpace(s, i + 1);
  }
}

// The same over the value that begins at `i`, which it takes as it is
// written: `member(key, value)` sees each value's text; false rejects it.
template <class F>
size_t walkMembers(std::string_view s, size_t i, F&& member) {
  return walkObject(s, i, [&](std::string_view key, size_t at) {
    const size_t end = valueEnd(s, at);
    if (end == std::string_view::npos || !member(key, s.substr(at, end - at))) return std::string_view::npos;
    return end;
  });
}

// Whether `s` is one object (and blanks) whose every member `member(key,
// value)` accepts.
template <class F>
bool eachMember(std::string_view s, F&& member) {
  const size_t end = walkMembers(s, skipSpace(s, 0), std::forward<F>(member));
  return end != std::string_view::npos && skipSpace(s, end) == s.size();
}

inline bool isNull(std::string_view v) { return is(v, "null"); }

// A string value without escapes: its text. False for anything else (an
// escaped string must be decoded by the full parse).
inline bool plainString(std::string_view v, std::string_view& out) {
  if (v.size() < 2 || v.front() != '"' || v.find('\\') != std::string_view::npos) return false;
  out = v.substr(1, v.size() - 2);
  return true;
}

// A count written as plain digits (no sign, no leading zero, no fraction or
// exponent) within the signed 64-bit range: its value. False for anything
// else, which the full parse must judge.
inline bool plainCount(std::string_view v, int64_t& out) {
  if (v.empty() || v.size() > 19 || (v.size() > 1 && v[0] == '0')) return false;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (uint64_t)(c - '0');
  }
  if (n > (uint64_t)INT64_MAX) return false;
  out = (int64_t)n;
  return true;
}

// Null or a string without escapes, as a member the full parse reads as
// text accepts it.
inline bool nullOrPlainString(std::string_view v) {
  std::string_view s;
  return isNull(v) || plainString(v, s);
}

}  // namespace usage::skim
