#pragma once
// The DEC/ANSI escape sequence parser (the state machine of the VT500
// series: ground, escape, CSI, OSC, DCS and the other control strings, with
// their intermediates and parameters), decoding UTF-8 on the way.
//
// It hands runs of printable text to its handler in bulk: a run of ASCII as
// the bytes themselves, a run of other characters as decoded code points, so
// the screen decides widths and styles once per run. Sequences may be split
// anywhere across calls to feed(). Nothing is allocated per sequence; control
// strings are consumed without keeping their bodies, which the emulator does
// not need.
//
// The handler provides:
//   void printAscii(const char* s, size_t n);     // bytes 0x20-0x7E
//   void printText(const char32_t* cps, size_t n,   // anything else printable,
//                  std::string_view utf8);           // with short runs of ASCII
//                      // that came among it; the same characters as they
//                      // came, when all of them came well-formed in this
//                      // chunk, else empty
//   void execute(uint8_t c0);                      // C0 controls except ESC, CAN, SUB
//   void escDispatch(const VtSeq& seq, uint8_t final);
//   void csiDispatch(const VtSeq& seq, uint8_t final);
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace term {

// One escape or control sequence's collected parts.
struct VtSeq {
  static constexpr int kMaxParams = 32;
  char priv = 0;          // "<", "=", ">" or "?" before the parameters, or 0
  uint8_t inter[2] = {};  // intermediates (0x20-0x2F), at most two kept
  int ninter = 0;
  int nparams = 0;             // parameters present (an empty sequence has 0)
  int32_t params[kMaxParams];  // -1: left empty (default)
  uint32_t subMask = 0;        // bit i: parameter i followed a ":" (a sub-parameter)

  int param(int i, int def) const { return i < nparams && params[i] >= 0 ? params[i] : def; }
  // As param(), but 0 counts as the default too (cursor movement counts).
  int count(int i, int def = 1) const {
    int v = param(i, def);
    return v == 0 ? def : v;
  }
  bool isSub(int i) const { return i < 32 && (subMask >> i) & 1u; }
  uint8_t inter0() const { return ninter ? inter[0] : 0; }
};

class VtParser {
 public:
  template <class H>
  void feed(const char* data, size_t n, H& h);

  // The bytes of a sequence (or UTF-8 character) the last feed ended
  // inside, without the controls executed on the way: what a terminal that
  // starts from this parser's screen needs before the rest of the stream,
  // so that rest does not print as text. Empty when the parser is between
  // sequences. A control string's body is kept only up to kMaxHeldBytes.
  std::string unfinished() const {
    std::string out;
    if (st_ == St::Ground) {
      if (need_ == 0) return out;
      // Re-encode the lead and continuation bytes already taken.
      const int total = min_ == 0x80 ? 2 : min_ == 0x800 ? 3 : 4;
      const int have = total - need_;
      const uint8_t lead = total == 2 ? 0xc0 : total == 3 ? 0xe0 : 0xf0;
      for (int i = 0; i < have; i++) {
        const uint32_t part = cp_ >> (6 * (have - 1 - i));
        out.push_back(char(i == 0 ? (lead | part) : (0x80 | (part & 0x3f))));
      }
      return out;
    }
    for (char c : held_)
      if (static_cast<unsigned char>(c) >= 0x20 || c == 0x1b) out.push_back(c);
    return out;
  }
  static constexpr size_t kMaxHeldBytes = 4096;

 private:
  enum class St : uint8_t { Ground, Esc, EscInter, CsiParam, CsiIgnore, Str, StrEsc };

  template <class H>
  const char* ground(const char* p, const char* end, H& h);
  template <class H>
  const char* csiFast(const char* p, const char* end, H& h);
  void beginSeq() {
    seq_.priv = 0;
    seq_.ninter = 0;
    seq_.nparams = 0;
    seq_.subMask = 0;
    paramOpen_ = false;
  }
  void collect(uint8_t c) {
    if (seq_.ninter < 2) seq_.inter[seq_.ninter] = c;
    seq_.ninter++;
    if (seq_.ninter > 2) seq_.ninter = 2;
  }
  // Starts the next parameter (at a separator or the first digit).
  bool openParam() {
    if (seq_.nparams >= VtSeq::kMaxParams) return false;
    seq_.params[seq_.nparams++] = -1;
    paramOpen_ = true;
    return true;
  }

  // Keeps the bytes of the sequence in progress once a feed ends inside it
  // (`from`: where it began in this feed, or null when it began earlier).
  void holdUnfinished(const char* from, bool escBefore, const char* data, const char* end) {
    if (st_ == St::Ground) {
      held_.clear();
      return;
    }
    if (from) {
      held_.clear();
      if (escBefore) held_.push_back('\x1b');
    } else {
      from = data;
    }
    size_t room = kMaxHeldBytes > held_.size() ? kMaxHeldBytes - held_.size() : 0;
    held_.append(from, std::min(size_t(end - from), room));
  }

  // The longest run of ASCII that joins the text around it (see ground()):
  // past it, the run's own path is cheaper.
  static constexpr size_t kJoinedAscii = 16;

  St st_ = St::Ground;
  std::string held_;        // see unfinished()
  bool paramOpen_ = false;  // the last parameter may still take digits
  bool csiHasInter_ = false;
  VtSeq seq_;
  // UTF-8 decoding across calls.
  uint32_t cp_ = 0;
  int need_ = 0;      // continuation bytes still expected
  uint32_t min_ = 0;  // smallest code point the sequence may encode
};

// ---- implementation ----

// Past the printable ASCII (0x20-0x7E) from `p`: sixteen bytes at a time
// where the machine can.
inline const char* skipPrintableAscii(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7f);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Compared as signed bytes: from 0x80 up they are below 0x20 too.
    const unsigned stop = unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del))));
    if (stop) return p + __builtin_ctz(stop);
    p += 16;
  }
#endif
  while (p < end && static_cast<unsigned char>(*p) >= 0x20 && static_cast<unsigned char>(*p) < 0x7f) p++;
  return p;
}

template <class H>
const char* VtParser::ground(const char* p, const char* end, H& h) {
  char32_t buf[256];
  size_t nb = 0;
  // The bytes of buf's characters, while they are exactly their UTF-8: the
  // characters follow one another in the input, so only where the first
  // began matters, and whether any came otherwise (a replacement for bad
  // input, or a character begun in the chunk before).
  const char* raw = nullptr;
  bool rawOk = true;
  const char* leadAt = nullptr;  // where the character being decoded began in this chunk
  auto take = [&](const char* at) __attribute__((always_inline)) {
    if (nb == 0) raw = at;
  };
  auto flush = [&]() __attribute__((always_inline)) {
    if (nb == 0) return;
    // They end where the input stands, or where a character still being
    // decoded began.
    const char* rawEnd = need_ ? leadAt : p;
    h.printText(buf, nb, rawOk && raw && rawEnd ? std::string_view(raw, size_t(rawEnd - raw)) : std::string_view());
    nb = 0;
    raw = nullptr;
    rawOk = true;
  };
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (need_ == 0) {
      if (c >= 0x20 && c < 0x7f) {
        // ASCII fast path: the whole run at once.
        const char* s = p;
        p = skipPrintableAscii(p + 1, end);
        const size_t k = size_t(p - s);
        if (k <= kJoinedAscii && (nb > 0 || (p < end && static_cast<unsigned char>(*p) >= 0xc2))) {
          // A space or a short word after other text or before it (CJK
          // with spaces, words among it) joins the run of that text: one
          // call for the whole run instead of two or three.
          if (nb + k > 256) {
            std::swap(p, s);
            flush();
            std::swap(p, s);
          }
          take(s);
          for (size_t j = 0; j < k; j++) buf[nb++] = char32_t(static_cast<unsigned char>(s[j]));
          continue;
        }
        std::swap(p, s);
        flush();
        std::swap(p, s);
        h.printAscii(s, k);
        continue;
      }
      if (c < 0x20 || c == 0x7f) {
        flush();
        return p;  // controls and ESC go back to the state machine
      }
      // Whole two-, three- and four-byte sequences (most non-ASCII text) at
      // once; a run of three-byte ones (CJK) in a loop of its own.
      if (c >= 0xe0 && c <= 0xef && end - p >= 4) {
        const char* q = p;
        take(p);
        char32_t* out = buf + nb;
        // Each character is read as one word of four bytes, so one more
        // byte must follow the last.
        size_t count = std::min(size_t(buf + 256 - out), size_t(end - p - 1) / 3);
        static_assert(std::endian::native == std::endian::little);
        for (; count; count--) {
          uint32_t v;
          std::memcpy(&v, q, 4);
          // 1110xxxx 10xxxxxx 10xxxxxx, in its shortest form, no surrogate.
          const char32_t cp = char32_t(((v & 0x0f) << 12) | ((v & 0x3f00) >> 2) | ((v >> 16) & 0x3f));
          if ((v & 0xc0c0f0) != 0x8080e0 || cp < 0x800 || cp - 0xd800 < 0x800) break;
          *out++ = cp;
          q += 3;
        }
        nb = size_t(out - buf);
        if (q != p) {
          p = q;
          if (nb == 256) flush();
          continue;
        }
      } else if (c >= 0xf0 && c <= 0xf4 && end - p >= 4) {
        // Emoji and the other planes.
        const unsigned b1 = static_cast<unsigned char>(p[1]), b2 = static_cast<unsigned char>(p[2]),
                       b3 = static_cast<unsigned char>(p[3]);
        const char32_t cp = char32_t(((c & 0x07) << 18) | ((b1 & 0x3f) << 12) | ((b2 & 0x3f) << 6) | (b3 & 0x3f));
        if ((((b1 ^ 0x80) | (b2 ^ 0x80) | (b3 ^ 0x80)) & 0xc0) == 0 && cp >= 0x10000 && cp <= 0x10ffff) {
          take(p);
          buf[nb++] = cp;
          p += 4;
          if (nb == 256) flush();
          continue;
        }
      } else if (c >= 0xc2 && c <= 0xdf && end - p >= 2) {
        unsigned char c1 = static_cast<unsigned char>(p[1]);
        if ((c1 & 0xc0) == 0x80) {
          take(p);
          buf[nb++] = char32_t(((c & 0x1f) << 6) | (c1 & 0x3f));
          p += 2;
          if (nb == 256) flush();
          continue;
        }
      }
      leadAt = p;
      p++;
      if (c >= 0xc2 && c <= 0xdf) {
        cp_ = c & 0x1f;
        need_ = 1;
        min_ = 0x80;
      } else if (c >= 0xe0 && c <= 0xef) {
        cp_ = c & 0x0f;
        need_ = 2;
        min_ = 0x800;
      } else if (c >= 0xf0 && c <= 0xf4) {
        cp_ = c & 0x07;
        need_ = 3;
        min_ = 0x10000;
      } else {
        buf[nb++] = U'\uFFFD';
        rawOk = false;
      }
    } else {
      if ((c & 0xc0) != 0x80) {
        // A sequence cut short: a replacement, then this byte afresh.
        need_ = 0;
        buf[nb++] = U'\uFFFD';
        rawOk = false;
        if (nb == 256) flush();
        continue;
      }
      p++;
      cp_ = (cp_ << 6) | (c & 0x3f);
      if (--need_ == 0) {
        bool bad = cp_ < min_ || cp_ > 0x10ffff || (cp_ >= 0xd800 && cp_ <= 0xdfff);
        if (bad || !leadAt) rawOk = false;
        else take(leadAt);
        buf[nb++] = bad ? U'\uFFFD' : char32_t(cp_);
      }
    }
    if (nb == 256) flush();
  }
  flush();
  return p;
}

// The usual CSI sequence (a private marker, digits and separators, the
// final byte) read in one go from just after "[", with the same result as
// the state machine. Anything else, or a sequence cut by the end of the
// chunk, leaves it to the state machine from the same byte.
template <class H>
const char* VtParser::csiFast(const char* p, const char* end, H& h) {
  const char* q = p;
  VtSeq& s = seq_;
  if (q < end && static_cast<unsigned char>(*q) >= 0x3c && static_cast<unsigned char>(*q) <= 0x3f) s.priv = *q++;
  bool open = false;  // the last parameter may still take digits
  while (q < end) {
    unsigned char c = static_cast<unsigned char>(*q++);
    if (c >= '0' && c <= '9') {
      if (open) {
        int32_t& v = s.params[s.nparams - 1];
        v = v < 0 ? c - '0' : (v > 99999 ? v : v * 10 + (c - '0'));
        continue;
      }
      if (s.nparams >= VtSeq::kMaxParams) break;
      s.params[s.nparams++] = c - '0';
      open = true;
    } else if (c == ';' || c == ':') {
      if (s.nparams + (open ? 1 : 2) > VtSeq::kMaxParams) break;
      if (!open) s.params[s.nparams++] = -1;  // an empty parameter before the separator
      s.params[s.nparams++] = -1;
      open = true;
      if (c == ':') s.subMask |= 1u << (s.nparams - 1);
    } else if (c >= 0x40 && c < 0x7f) {
      st_ = St::Ground;
      h.csiDispatch(s, c);
      return q;
    } else {
      break;
    }
  }
  beginSeq();
  return p;
}

template <class H>
void VtParser::feed(const char* data, size_t n, H& h) {
  const char* p = data;
  const char* end = data + n;
  const char* seqAt = nullptr;  // where the sequence in progress began in this feed
  bool escBefore = false;       // ... with its ESC at the end of the previous feed
  while (p < end) {
    if (st_ == St::Ground) {
      p = ground(p, end, h);
      if (p == end) break;
    }
    unsigned char c = static_cast<unsigned char>(*p++);
    // Anywhere: CAN and SUB cancel, ESC starts over (inside a control string
    // ESC may be the first half of its terminator).
    if (c == 0x18 || c == 0x1a) {
      st_ = St::Ground;
      continue;
    }
    if (c == 0x1b) {
      if (st_ == St::Str) {
        st_ = St::StrEsc;
      } else {
        st_ = St::Esc;
        beginSeq();
        seqAt = p - 1;
        escBefore = false;
      }
      continue;
    }
    switch (st_) {
      case St::Ground:
        // Only controls reach here.
        if (c == 0x7f) break;
        h.execute(c);
        break;
      case St::Esc:
        if (c < 0x20) {
          h.execute(c);
        } else if (c <= 0x2f) {
          collect(c);
          st_ = St::EscInter;
        } else if (c == '[') {
          st_ = St::CsiParam;
          csiHasInter_ = false;
          p = csiFast(p, end, h);
        } else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
          st_ = St::Str;
        } else if (c < 0x7f) {
          st_ = St::Ground;
          h.escDispatch(seq_, c);
        }
        break;
      case St::EscInter:
        if (c < 0x20) {
          h.execute(c);
        } else if (c <= 0x2f) {
          collect(c);
        } else if (c < 0x7f) {
          st_ = St::Ground;
          h.escDispatch(seq_, c);
        }
        break;
      case St::CsiParam:
        if (c < 0x20) {
          h.execute(c);
        } else if (c >= '0' && c <= '9') {
          if (csiHasInter_) {
            st_ = St::CsiIgnore;
          } else if (paramOpen_ || openParam()) {
            int32_t& v = seq_.params[seq_.nparams - 1];
            v = v < 0 ? c - '0' : (v > 99999 ? v : v * 10 + (c - '0'));
          }
        } else if (c == ';' || c == ':') {
          if (csiHasInter_) {
            st_ = St::CsiIgnore;
            break;
          }
          if (!paramOpen_) openParam();  // an empty parameter before the separator
          paramOpen_ = false;
          if (openParam() && c == ':' && seq_.nparams - 1 < 32) seq_.subMask |= 1u << (seq_.nparams - 1);
        } else if (c >= 0x3c && c <= 0x3f) {
          // A private marker counts only before any parameter.
          if (seq_.nparams == 0 && !seq_.priv && !csiHasInter_) seq_.priv = char(c);
          else st_ = St::CsiIgnore;
        } else if (c <= 0x2f) {
          collect(c);
          csiHasInter_ = true;
        } else if (c < 0x7f) {
          st_ = St::Ground;
          h.csiDispatch(seq_, c);
        }
        break;
      case St::CsiIgnore:
        if (c < 0x20) h.execute(c);
        else if (c >= 0x40 && c < 0x7f) st_ = St::Ground;
        break;
      case St::Str: {
        // OSC ends at BEL too; every control string ends at ESC "\".
        if (c == 0x07) {
          st_ = St::Ground;
          break;
        }
        // Skip the body in bulk.
        const char* stop = p;
        while (stop < end && *stop != 0x1b && *stop != 0x07 && *stop != 0x18 && *stop != 0x1a) stop++;
        p = stop;
        break;
      }
      case St::StrEsc:
        // ESC "\" ends the string; any other ESC starts a new sequence.
        if (c == '\\') {
          st_ = St::Ground;
        } else {
          st_ = St::Esc;
          beginSeq();
          p--;
          escBefore = p == data;
          seqAt = escBefore ? p : p - 1;
        }
        break;
    }
  }
  holdUnfinished(seqAt, escBefore, data, end);
}

}  // namespace term
