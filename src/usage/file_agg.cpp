/*
 * Turns the usage record of one transcript into JSON and back, with one writer that builds a JSON
 * value, one that appends text directly, and one reader. All three walk the same key tables for
 * the plain members, so an entry added to a table reaches each of them; the three maps are spelled
 * out in each and have to be changed together. Small helpers widen a time range and pick a
 * record's leading model.
 */
#include "usage/file_agg.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace usage {

void noteTime(IsoTime& first, IsoTime& last, const IsoTime& t) {
  if (t.isZero()) return;
  // An unset end is tested before ns is compared, so the first real time sets both ends.
  if (first.isZero() || t.ns < first.ns) first = t;
  if (last.isZero() || last.ns < t.ns) last = t;
}

void fileAgg::note(const IsoTime& t) { noteTime(First, Last, t); }

std::string topModel(std::string_view provider, const std::map<std::string, tokAgg>& models) {
  std::string best;
  // Starting below zero lets a model with a count of 0 still be chosen over no model.
  int64_t bestN = -1;
  for (const auto& [m, t] : models) {
    int64_t n = headlineTokens(provider, t);
    if (n > bestN) {
      best = m;
      bestN = n;
    }
  }
  return best;
}

json fileAggJSON(const fileAgg& a) {
  json models = json::object(), resp = json::object(), daily = json::object();
  for (const auto& [m, t] : a.Models) models[m] = tokAggJSON(t);
  for (const auto& [m, n] : a.ModelResp) resp[m] = n;
  for (const auto& [d, byModel] : a.Daily) {
    json day = json::object();
    for (const auto& [m, t] : byModel) day[m] = tokAggJSON(t);
    daily[d] = std::move(day);
  }
  json j = json::object();
  for (const auto& f : kAggTexts) j[f.key] = a.*f.member;
  for (const auto& f : kAggCounts) j[f.key] = a.*f.member;
  for (const auto& f : kAggFlags) j[f.key] = a.*f.member;
  for (const auto& f : kAggTimes) j[f.key] = isoText(a.*f.member);
  j["Models"] = std::move(models);
  j["ModelResp"] = std::move(resp);
  j["Daily"] = std::move(daily);
  return j;
}

void appendQuoted(std::string& out, std::string_view s) {
  // Bytes of UTF-8 text fail one of the first two tests whether char is signed (they are negative)
  // or unsigned (they are above 0x7e). The scan ends before anything is appended, so the encoder
  // gets the whole string and not just its rest.
  for (char c : s)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      out += util::jsonQuote(s);
      return;
    }
  out += '"';
  out += s;
  out += '"';
}

namespace {

void appendNumber(std::string& out, int64_t n) {
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars does not run out
  // of room and its error code needs no check.
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

// Keys in the order a JSON object of them is written (sorted bytewise).
template <class Field, size_t N>
std::vector<const Field*> sortedFields(const Field (&fields)[N]) {
  // Pointers into the caller's table, which has to outlive the result; the tables used here are
  // constants with static lifetime.
  std::vector<const Field*> v;
  for (const auto& f : fields) v.push_back(&f);
  std::sort(v.begin(), v.end(), [](const Field* a, const Field* b) { return std::string_view(a->key) < b->key; });
  return v;
}

void appendTokens(std::string& out, const tokAgg& t) {
  static const auto fields = sortedFields(kTokFields);
  out += '{';
  bool first = true;
  for (const tokField* f : fields) {
    // Zero counts are skipped, so the comma depends on what has been written and not on the
    // field's position.
    if (t.*f->member == 0) continue;
    if (!first) out += ',';
    first = false;
    out += '"';
    // Keys go out as they stand, so a name in the table must not need JSON escaping.
    out += f->key;
    out += "\":";
    appendNumber(out, t.*f->member);
  }
  out += '}';
}

// A map as a JSON object (std::map keeps its keys in the order JSON
// objects are written), each value written by `value`.
template <class Map, class F>
void appendMap(std::string& out, const Map& m, F value) {
  out += '{';
  bool first = true;
  for (const auto& [key, v] : m) {
    if (!first) out += ',';
    first = false;
    appendQuoted(out, key);
    out += ':';
    value(out, v);
  }
  out += '}';
}

}  // namespace

// Works from a list of members sorted by key, built on the first call and shared by later ones.
// Each entry holds the function that writes its value and the member's index in its table.
void appendFileAggJSON(std::string& out, const fileAgg& a) {
  using Write = void (*)(std::string&, const fileAgg&, size_t);
  struct Member {
    std::string_view key;
    Write write;
    size_t index;
  };
  // The lambdas capture nothing, so they convert to plain function pointers; the index handed back
  // as `k` tells them which table entry to write.
  static const std::vector<Member> members = [] {
    std::vector<Member> m;
    for (size_t i = 0; i < std::size(kAggTexts); ++i)
      m.push_back({kAggTexts[i].key,
                   [](std::string& o, const fileAgg& x, size_t k) { appendQuoted(o, x.*kAggTexts[k].member); }, i});
    for (size_t i = 0; i < std::size(kAggCounts); ++i)
      m.push_back({kAggCounts[i].key,
                   [](std::string& o, const fileAgg& x, size_t k) { appendNumber(o, x.*kAggCounts[k].member); }, i});
    for (size_t i = 0; i < std::size(kAggFlags); ++i)
      m.push_back({kAggFlags[i].key,
                   [](std::string& o, const fileAgg& x, size_t k) { o += x.*kAggFlags[k].member ? "true" : "false"; },
                   i});
    for (size_t i = 0; i < std::size(kAggTimes); ++i)
      m.push_back({kAggTimes[i].key,
                   [](std::string& o, const fileAgg& x, size_t k) { appendQuoted(o, isoText(x.*kAggTimes[k].member)); },
                   i});
    m.push_back({"Models", [](std::string& o, const fileAgg& x, size_t) { appendMap(o, x.Models, appendTokens); }, 0});
    m.push_back(
        {"ModelResp", [](std::string& o, const fileAgg& x, size_t) { appendMap(o, x.ModelResp, appendNumber); }, 0});
    m.push_back({"Daily",
                 [](std::string& o, const fileAgg& x, size_t) {
                   appendMap(o, x.Daily, [](std::string& d, const std::map<std::string, tokAgg>& models) {
                     appendMap(d, models, appendTokens);
                   });
                 },
                 0});
    // Bytewise order puts capitals before small letters: "MTime" comes before "MainResp", because
    // T sorts before a.
    std::sort(m.begin(), m.end(), [](const Member& x, const Member& y) { return x.key < y.key; });
    return m;
  }();
  out += '{';
  for (const Member& m : members) {
    // The text ends in '{' only right after the opening brace: a written value ends in a quote, a
    // digit, a letter or '}'.
    if (out.back() != '{') out += ',';
    out += '"';
    out += m.key;
    out += "\":";
    m.write(out, a, m.index);
  }
  out += '}';
}

// The text of the zero time gives a default IsoTime without being parsed, so isZero() holds again
// after a load.
IsoTime aggTimeFromText(std::string_view text) { return text == "0001-01-01T00:00:00Z" ? IsoTime{} : parseISO(text); }

namespace {

// Reads members by key into a record. A missing or null member is no error; one of the wrong type
// clears `ok` and reading goes on, so the caller tests `ok` once at the end.
struct Reader {
  const json& o;
  bool ok = true;

  const json* at(const char* k) {
    auto it = o.find(k);
    return it == o.end() || it->is_null() ? nullptr : &*it;
  }
  void str(const char* k, std::string& out) {
    if (const json* v = at(k)) {
      if (v->is_string()) out = v->get<std::string>();
      else ok = false;
    }
  }
  void i64(const char* k, int64_t& out) {
    if (const json* v = at(k)) {
      // An unsigned value such as 9223372036854775808 is refused here, since converting it would
      // give a negative count.
      if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > (uint64_t)INT64_MAX))
        out = v->get<int64_t>();
      else ok = false;
    }
  }
  void boolean(const char* k, bool& out) {
    if (const json* v = at(k)) {
      if (v->is_boolean()) out = v->get<bool>();
      else ok = false;
    }
  }
  // Unlike the other readers this one assigns `out` even when the member is missing; a value that
  // is not a string clears `ok` through str().
  void time(const char* k, IsoTime& out) {
    std::string s;
    str(k, s);
    out = aggTimeFromText(s);
  }
};

}  // namespace

std::optional<fileAgg> fileAggFromJSON(const json& j) {
  if (!j.is_object()) return std::nullopt;
  fileAgg a;
  Reader r{j};
  for (const auto& f : kAggTexts) r.str(f.key, a.*f.member);
  for (const auto& f : kAggCounts) r.i64(f.key, a.*f.member);
  for (const auto& f : kAggFlags) r.boolean(f.key, a.*f.member);
  for (const auto& f : kAggTimes) r.time(f.key, a.*f.member);
  if (const json* m = r.at("Models")) {
    if (!m->is_object()) return std::nullopt;
    for (auto it = m->begin(); it != m->end(); ++it) a.Models[it.key()] = tokAggFromJSON(*it);
  }
  if (const json* m = r.at("ModelResp")) {
    if (!m->is_object()) return std::nullopt;
    for (auto it = m->begin(); it != m->end(); ++it) {
      if (!it->is_number_integer()) return std::nullopt;
      a.ModelResp[it.key()] = it->get<int64_t>();
    }
  }
  if (const json* d = r.at("Daily")) {
    if (!d->is_object()) return std::nullopt;
    for (auto it = d->begin(); it != d->end(); ++it) {
      if (!it->is_object()) return std::nullopt;
      // Taking the reference creates the day even when it lists no models, so an empty day
      // survives a save and a load.
      auto& day = a.Daily[it.key()];
      for (auto m = it->begin(); m != it->end(); ++m) day[m.key()] = tokAggFromJSON(*m);
    }
  }
  // Failures among the plain members surface only here; a partly filled record is never returned.
  if (!r.ok) return std::nullopt;
  return a;
}

}  // namespace usage
