// The attach client's text messages: the full reader and the keystroke's.
#include "api/attach/wire_msg.hpp"

#include <cstring>
#include <limits>

#include "util/json.hpp"

namespace api {

// Turns a client's text message into typed fields in two ways. decodeWire parses any JSON object
// and picks out the members it knows, ignoring the rest. plainInput accepts only an object with
// exactly a "type" of "input" and a string "data", and builds no JSON tree for it: it compares the
// usual form whole, then falls back to the InputScan cursor. A false from plainInput is therefore
// no verdict on the message, since a resize or an extra member fails there and still decodes here.
std::optional<WireMsg> decodeWire(std::string_view text) {
  json v = util::jsonParse(text);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  WireMsg m;
  // An absent or null member leaves the field's default and counts as success; only a value of
  // another type fails the message.
  auto str = [&](std::string_view key, std::string& out) {
    const json* f = util::jfield(v, key);
    if (!f || f->is_null()) return true;
    if (!f->is_string()) return false;
    out = f->get<std::string>();
    return true;
  };
  auto i16 = [&](std::string_view key, int16_t& out) {
    const json* f = util::jfield(v, key);
    if (!f || f->is_null()) return true;
    if (!f->is_number_integer()) return false;
    // Tested as unsigned first: 18446744073709551615 read as int64_t would become -1 and pass the
    // range check below.
    if (f->is_number_unsigned()) {
      auto u = f->get<uint64_t>();
      if (u > uint64_t(std::numeric_limits<int16_t>::max())) return false;
      out = int16_t(u);
      return true;
    }
    auto n = f->get<int64_t>();
    if (n < std::numeric_limits<int16_t>::min() || n > std::numeric_limits<int16_t>::max()) return false;
    out = int16_t(n);
    return true;
  };
  if (!str("type", m.Type) || !str("id", m.ID) || !str("data", m.Data) || !i16("cols", m.Cols) || !i16("rows", m.Rows))
    return std::nullopt;
  return m;
}

namespace {

// A cursor over the message; every step fails rather than read past `end`.
struct InputScan {
  const char* p;
  const char* end;

  void space() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }
  // Moves only on a full match, so after a failure the caller can try another token at the same
  // place.
  bool take(std::string_view s) {
    if (size_t(end - p) < s.size() || std::memcmp(p, s.data(), s.size()) != 0) return false;
    p += s.size();
    return true;
  }
  // The cast keeps bytes from 0x80 up positive where char is signed. The caller must know that `i`
  // is within the message.
  unsigned byte(size_t i) const { return (unsigned char)p[i]; }
  bool cont(size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) const {
    return i < size_t(end - p) && byte(i) >= lo && byte(i) <= hi;
  }
  // The length of the well-formed UTF-8 character at `p` (which is not
  // ASCII), or 0: the JSON reader refuses the same sequences.
  size_t utf8() const {
    // The narrowed second bytes refuse overlong forms (after E0 and F0), surrogates (after ED) and
    // values above U+10FFFF (after F4). Leads such as C0, C1 and F5 match no case and give 0.
    const unsigned c = byte(0);
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }
  // Four hex digits at `p + at` as a number, or -1.
  long hex4(size_t at) const {
    if (size_t(end - p) < at + 4) return -1;
    long v = 0;
    for (size_t i = at; i < at + 4; ++i) {
      const char c = p[i];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // The escape at `p` (its backslash) onto `out`.
  bool escape(std::string& out) {
    if (end - p < 2) return false;
    const char x = p[1];
    p += 2;
    switch (x) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    long cp = hex4(0);
    if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
    p += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // Only a low surrogate may follow a high one.
      if (!(end - p >= 2 && p[0] == '\\' && p[1] == 'u')) return false;
      // `p` is at the second backslash, so the digits start two bytes on and the whole escape
      // takes six.
      const long lo = hex4(2);
      if (lo < 0xDC00 || lo > 0xDFFF) return false;
      p += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
    return true;
  }

  // The string whose opening quote is just behind `p`: a view of its bytes
  // up to the first escape, then decoded into `scratch`.
  bool string(std::string& scratch, std::string_view& out) {
    const char* start = p;
    bool escaped = false;
    while (p < end) {
      const unsigned c = byte(0);
      if (c == '"') {
        // The view points into the message or into `scratch`, so it holds only while that buffer
        // lives unchanged.
        out = escaped ? std::string_view(scratch) : std::string_view(start, size_t(p - start));
        ++p;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        // The first escape copies the run before it and drops what `scratch` held; from then on
        // each character is appended.
        if (!escaped) scratch.assign(start, p);
        escaped = true;
        if (!escape(scratch)) return false;
        continue;
      }
      const size_t n = c < 0x80 ? 1 : utf8();
      if (n == 0) return false;
      if (escaped) scratch.append(p, n);
      p += n;
    }
    return false;
  }
};

}  // namespace

bool plainInput(std::string_view text, std::string& scratch, std::string_view& data) {
  // The exact form clients send, with printable ASCII between its quotes,
  // is taken whole; anything else is read part by part below.
  constexpr std::string_view kHead = R"({"type":"input","data":")", kTail = R"("})";
  // The length test keeps one quote from serving both head and tail: the head followed by a lone }
  // would pass both matches, and the subtraction below would wrap.
  if (text.size() >= kHead.size() + kTail.size() && text.starts_with(kHead) && text.ends_with(kTail)) {
    const std::string_view typed = text.substr(kHead.size(), text.size() - kHead.size() - kTail.size());
    bool plain = true;
    for (const char ch : typed) {
      const auto c = (unsigned char)ch;
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
        plain = false;
        break;
      }
    }
    if (plain) {
      data = typed;
      return true;
    }
  }
  InputScan s{text.data(), text.data() + text.size()};
  s.space();
  if (!s.take("{")) return false;
  bool haveType = false, haveData = false;
  // Two members in either order; a repeated or unknown key reaches the last branch and fails.
  // `data` may already be set when a later step fails, so it counts only on true.
  for (int i = 0; i < 2; ++i) {
    s.space();
    if (i == 1) {
      if (!s.take(",")) return false;
      s.space();
    }
    if (!haveType && s.take("\"type\"")) {
      s.space();
      if (!s.take(":")) return false;
      s.space();
      if (!s.take("\"input\"")) return false;
      haveType = true;
    } else if (!haveData && s.take("\"data\"")) {
      s.space();
      if (!s.take(":")) return false;
      s.space();
      if (!s.take("\"") || !s.string(scratch, data)) return false;
      haveData = true;
    } else {
      return false;
    }
  }
  s.space();
  if (!s.take("}")) return false;
  s.space();
  return s.p == s.end;
}

}  // namespace api
