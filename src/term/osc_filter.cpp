#include "term/osc_filter.hpp"

#include <cstring>

namespace term {

namespace {
constexpr char kEsc = 0x1b;
constexpr char kBel = 0x07;
}  // namespace

void oscFilter::reset() {
  inOSC = false;
  escPending = false;
  body.clear();
}

bool oscFilter::passesWhole(std::string_view chunk) const {
  if (inOSC || escPending) return false;
  if (chunk.empty()) return true;
  if (chunk.back() == kEsc) return false;
  // "]" is rare in output and memchr fast, so look for it and check the
  // byte before.
  const char* p = chunk.data();
  const char* end = p + chunk.size();
  while (const void* f = std::memchr(p, ']', size_t(end - p))) {
    const char* at = static_cast<const char*>(f);
    if (at > chunk.data() && at[-1] == kEsc) return false;
    p = at + 1;
  }
  return true;
}

std::string oscFilter::held() const {
  std::string out;
  if (inOSC) {
    out = "\x1b]";
    out += body;
  }
  if (escPending) out.push_back(kEsc);
  return out;
}

std::string oscFilter::Feed(std::string_view chunk) {
  std::string out;
  if (chunk.empty()) return out;
  out.reserve(chunk.size() + 1);
  const char* p = chunk.data();
  size_t n = chunk.size();
  size_t i = 0;

  // Adds one byte to the held body; an over-long body abandons the sequence
  // and the rest of it flows on as ordinary output.
  auto addBody = [&](char b) {
    body.push_back(b);
    if (body.size() > kMaxBody) {
      body.clear();
      body.shrink_to_fit();
      inOSC = false;
      escPending = false;
    }
  };

  while (i < n) {
    char b = p[i];
    if (escPending) {
      escPending = false;
      if (!inOSC) {
        if (b == ']') {
          inOSC = true;
          body.clear();
          i++;
          continue;
        }
        out.push_back(kEsc);  // not an OSC: the ESC passes, `b` is handled below
      } else {
        if (b == '\\') {
          out += "\x1b]";
          out += body;
          out += "\x1b\\";
          body.clear();
          inOSC = false;
          i++;
          continue;
        }
        // Not a terminator: the ESC and the byte after it are both body
        // bytes (so ESC BEL does not end the OSC). Should the ESC overflow
        // the body, `b` is ordinary output and is handled below.
        addBody(kEsc);
        if (inOSC) {
          addBody(b);
          i++;
          continue;
        }
      }
    }
    if (!inOSC) {
      // Copy up to the next ESC in one go.
      const void* e = std::memchr(p + i, kEsc, n - i);
      size_t stop = e ? size_t(static_cast<const char*>(e) - p) : n;
      out.append(p + i, stop - i);
      i = stop;
      if (i < n) {
        escPending = true;
        i++;
      }
      continue;
    }
    if (b == kBel) {
      body.clear();
      inOSC = false;
    } else if (b == kEsc) {
      escPending = true;
    } else {
      addBody(b);
    }
    i++;
  }
  return out;
}

}  // namespace term
