#include "usage/usage_cache_file.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <tuple>

#include <simdjson.h>

#include "usage/text_parts.hpp"
#include "util/json.hpp"
#include "util/json_read.hpp"
#include "util/store_file.hpp"

namespace usage {
namespace {

namespace dom = simdjson::dom;

static_assert(util::kStoreReadSlack >= simdjson::SIMDJSON_PADDING);

// The first line of this form, without its line end.
std::string versionLine() { return "{\"version\":" + std::to_string(kUsageCacheVersion); }
constexpr std::string_view kVersionKey = "{\"version\":";

int64_t count(dom::element v) {
  int64_t n;
  if (!v.get_int64().get(n)) return n;
  uint64_t u;
  if (!v.get_uint64().get(u)) return std::numeric_limits<int64_t>::max();
  return 0;
}

tokAgg tokens(dom::element v) {
  static const auto keys = [] {
    std::array<std::string_view, std::size(kTokFields)> k;
    for (size_t i = 0; i < k.size(); ++i) k[i] = kTokFields[i].key;
    return k;
  }();
  tokAgg t;
  dom::object o;
  if (v.get_object().get(o)) return t;
  for (auto [key, val] : o)
    for (size_t i = 0; i < keys.size(); ++i)
      if (key == keys[i]) {
        t.*kTokFields[i].member = count(val);
        break;
      }
  return t;
}

// The members a record may hold: the plain ones of fileAgg and its maps.
enum class Kind : uint8_t { text, count, flag, time, models, modelResp, daily };
struct Field {
  std::string_view key;
  Kind kind;
  uint8_t index;  // into the table of its kind
};

const std::vector<Field>& recordFields() {
  static const std::vector<Field> fields = [] {
    std::vector<Field> f;
    auto add = [&](const auto& table, Kind kind) {
      for (size_t i = 0; i < std::size(table); ++i) f.push_back({table[i].key, kind, uint8_t(i)});
    };
    add(kAggTexts, Kind::text);
    add(kAggCounts, Kind::count);
    add(kAggFlags, Kind::flag);
    add(kAggTimes, Kind::time);
    f.push_back({"Models", Kind::models, 0});
    f.push_back({"ModelResp", Kind::modelResp, 0});
    f.push_back({"Daily", Kind::daily, 0});
    return f;
  }();
  return fields;
}

// Reads one member into `a`; false when its value has the wrong type.
bool readMember(const Field& f, dom::element v, fileAgg& a) {
  switch (f.kind) {
    case Kind::text: {
      std::string_view s;
      if (v.get_string().get(s)) return false;
      (a.*kAggTexts[f.index].member).assign(s);
      return true;
    }
    case Kind::count: {
      int64_t n;
      if (v.get_int64().get(n)) return false;
      a.*kAggCounts[f.index].member = n;
      return true;
    }
    case Kind::flag: {
      bool b;
      if (v.get_bool().get(b)) return false;
      a.*kAggFlags[f.index].member = b;
      return true;
    }
    case Kind::time: {
      std::string_view s;
      if (v.get_string().get(s)) return false;
      a.*kAggTimes[f.index].member = aggTimeFromText(s);
      return true;
    }
    case Kind::models: {
      dom::object m;
      if (v.get_object().get(m)) return false;
      for (auto [k, t] : m) a.Models[std::string(k)] = tokens(t);
      return true;
    }
    case Kind::modelResp: {
      dom::object m;
      if (v.get_object().get(m)) return false;
      for (auto [k, n] : m) {
        if (!n.is_int64() && !n.is_uint64()) return false;
        a.ModelResp[std::string(k)] = count(n);
      }
      return true;
    }
    case Kind::daily: {
      dom::object d;
      if (v.get_object().get(d)) return false;
      for (auto [day, models] : d) {
        dom::object m;
        if (models.get_object().get(m)) return false;
        auto& out = a.Daily[std::string(day)];
        for (auto [k, t] : m) out[std::string(k)] = tokens(t);
      }
      return true;
    }
  }
  return false;
}

// The same rules as fileAggFromJSON, in one pass over the members, each
// name looked up once.
std::optional<fileAgg> aggOf(dom::element e) {
  dom::object o;
  if (e.get_object().get(o)) return std::nullopt;
  const std::vector<Field>& fields = recordFields();
  fileAgg a;
  uint32_t seen = 0;
  static_assert(std::size(kAggTexts) + std::size(kAggCounts) + std::size(kAggFlags) + std::size(kAggTimes) + 3 <= 32);
  for (auto [key, v] : o) {
    size_t i = 0;
    while (i < fields.size() && fields[i].key != key) ++i;
    if (i == fields.size() || (seen >> i & 1)) continue;
    seen |= uint32_t(1) << i;
    if (!v.is_null() && !readMember(fields[i], v, a)) return std::nullopt;
  }
  return a;
}

// Where the JSON string that starts `text` ends (one past its closing
// quote); npos when it does not close.
size_t stringEnd(std::string_view text) {
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\\') ++i;
    else if (text[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

}  // namespace

namespace {

void appendRecords(std::string& out, AggMap::const_iterator from, AggMap::const_iterator to,
                   const RecordTexts* written) {
  for (; from != to; ++from) {
    const auto& [path, a] = *from;
    if (!a) continue;
    out += "\n,";
    appendQuoted(out, path);
    out += ':';
    const std::string* text = nullptr;
    if (written)
      if (auto it = written->find(a); it != written->end()) text = &it->second;
    if (text) out += *text;
    else appendFileAggJSON(out, *a);
  }
}

}  // namespace

std::string encodeUsageCache(const AggMap& m, const RecordTexts* written) {
  std::string out = versionLine();
  // A large cache (a first rebuild's, written while the rebuild waits) is
  // encoded in parts on several threads; records written already are only
  // copied.
  size_t toWrite = 0, copied = 0;
  for (const auto& [path, a] : m) {
    const auto it = written ? written->find(a) : RecordTexts::const_iterator{};
    if (!written || it == written->end()) ++toWrite;
    else copied += path.size() + it->second.size() + 5;
  }
  constexpr size_t kPerPart = 256;
  const size_t parts = std::min<size_t>({usageProcessors(), 4, std::max<size_t>(1, toWrite / kPerPart)});
  std::vector<AggMap::const_iterator> bounds{m.begin()};
  for (size_t i = 1; i < parts; ++i) bounds.push_back(std::next(bounds.back(), (ptrdiff_t)(m.size() / parts)));
  bounds.push_back(m.end());
  if (parts == 1) out.reserve(out.size() + copied + toWrite * 1024 + 3);
  appendInParts(out, parts,
                [&](size_t i, std::string& text) { appendRecords(text, bounds[i], bounds[i + 1], written); });
  out += "\n}\n";
  return out;
}

CacheForm splitUsageCache(std::string_view bytes, std::vector<CacheLine>& out, std::string& why) {
  out.clear();
  if (!bytes.starts_with(kVersionKey)) return CacheForm::earlier;
  size_t end = bytes.find('\n');
  if (bytes.substr(0, end) != versionLine()) {
    why = "a usage cache of another version";
    return CacheForm::damaged;
  }
  // The file is written at once; a line break every record keeps the count
  // of lines near the count of records.
  out.reserve(std::count(bytes.begin(), bytes.end(), '\n'));
  while (end != std::string_view::npos) {
    const size_t start = end + 1;
    end = bytes.find('\n', start);
    const std::string_view line = bytes.substr(start, end == std::string_view::npos ? end : end - start);
    if (line == "}") {
      // The last line; nothing but its line end may follow.
      if (end == std::string_view::npos || end + 1 == bytes.size()) return CacheForm::lines;
      break;
    }
    if (!line.starts_with(",\"")) break;
    const size_t nameEnd = stringEnd(line.substr(1));
    if (nameEnd == std::string_view::npos || line.size() <= nameEnd + 2 || line[1 + nameEnd] != ':') break;
    out.push_back({line.substr(1, nameEnd), line.substr(nameEnd + 2)});
  }
  out.clear();
  why = end == std::string_view::npos ? "cut short" : "a line that is no record";
  return CacheForm::damaged;
}

struct CacheRecordReader::Impl {
  dom::parser parser;
  // A name from its JSON text (quotes included); false when it is no JSON
  // string. Most paths need no unescaping.
  bool name(std::string_view token, std::string& out) {
    const std::string_view inner = token.substr(1, token.size() - 2);
    const bool plain =
        std::none_of(inner.begin(), inner.end(), [](char c) { return c == '\\' || (unsigned char)c < 0x20; });
    if (plain) {
      if (!simdjson::validate_utf8(inner.data(), inner.size())) return false;
      out.assign(inner);
      return true;
    }
    std::string_view s;
    if (parser.parse(token.data(), token.size(), false).get_string().get(s)) return false;
    out.assign(s);
    return true;
  }
};

CacheRecordReader::CacheRecordReader() : p_(std::make_unique<Impl>()) {
  // A record sits one level inside the file: the file's nesting cap.
  std::ignore = p_->parser.allocate(64 << 10, util::kJsonMaxDepth - 1);
}

CacheRecordReader::~CacheRecordReader() = default;

bool CacheRecordReader::read(const CacheLine& line, std::string& path, std::optional<fileAgg>& agg) {
  dom::element e;
  if (!p_->name(line.name, path) || p_->parser.parse(line.record.data(), line.record.size(), false).get(e))
    return false;
  agg = aggOf(e);
  return true;
}

std::string CacheRecordReader::readEarlier(std::string_view bytes, std::vector<Member>& out) {
  dom::parser whole;
  std::ignore = whole.allocate(bytes.size(), util::kJsonMaxDepth);  // nesting as any outside JSON
  dom::object doc;
  if (whole.parse(bytes.data(), bytes.size(), false).get_object().get(doc)) return "not a usage cache";
  for (auto [path, rec] : doc)
    if (rec.is_object()) out.push_back({std::string(path), aggOf(rec)});
  return "";
}

}  // namespace usage
