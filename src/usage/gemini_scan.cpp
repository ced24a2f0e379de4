// Gemini CLI transcripts: one message per line, a message rewritten in full
// (same id) as its numbers grow. The last version of a message counts, once;
// its "input" and "cached" are context snapshots and are never added.
#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "usage/json_line.hpp"
#include "usage/scanner.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace usage {
namespace {

using namespace jsonline;

struct geminiTokens {
  int64_t input = 0, output = 0, cached = 0, thoughts = 0, total = 0;
};

// These names serve both the transcript lines and the saved state, so changing one changes what
// can be read from either.
constexpr CountFields<geminiTokens> kTokenFields[] = {
    {"input", &geminiTokens::input},       {"output", &geminiTokens::output}, {"cached", &geminiTokens::cached},
    {"thoughts", &geminiTokens::thoughts}, {"total", &geminiTokens::total},
};

// The same in the order their names sort, as an object of them is written.
constexpr auto kSortedTokenFields = [] {
  std::array<CountFields<geminiTokens>, std::size(kTokenFields)> f{};
  std::copy(std::begin(kTokenFields), std::end(kTokenFields), f.begin());
  // Gives cached, input, output, thoughts, total, the order in which state() writes them.
  std::sort(f.begin(), f.end(), [](const auto& a, const auto& b) { return std::string_view(a.first) < b.first; });
  return f;
}();

// One version of a message. `tokens` stays empty when the line has none, which differs from counts
// that are all zero.
struct geminiMsg {
  std::string id, timestamp, type, model, kind, sessionId;
  std::optional<geminiTokens> tokens;
};

// Reads one message of a saved state. Missing and null members keep their defaults, while a wrong
// type rejects the message, and loadState() then rejects the whole state.
std::optional<geminiMsg> msgFromJSON(const json& j) {
  if (!j.is_object()) return std::nullopt;
  geminiMsg m;
  std::pair<const char*, std::string*> strs[] = {{"id", &m.id},     {"timestamp", &m.timestamp},
                                                 {"type", &m.type}, {"model", &m.model},
                                                 {"kind", &m.kind}, {"sessionId", &m.sessionId}};
  for (auto [key, out] : strs) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  if (auto it = j.find("tokens"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    geminiTokens t;
    if (!countsFromJSON(*it, kTokenFields, t)) return std::nullopt;
    m.tokens = t;
  }
  return m;
}

// Keeps the newest version of each counted message by its id, and the ids in the order they first
// appeared. finalize() works out the whole record from these each time, so a message that grew
// needs no subtraction of its older numbers. state() and loadState() carry the same members from
// one scan to another.
class geminiScan final : public usageScanner {
 public:
  bool feedPadded(std::string_view line) override {
    // Lines that begin with a "$set" member are accepted without being parsed and change nothing.
    if (util::trimSpace(line).starts_with("{\"$set\"")) return true;
    od::document doc;
    od::object obj;
    if (!openObject(line, doc, obj)) return false;
    // The line is read into locals and applied only once all of it has been read, so a false
    // return leaves the scan as it was.
    geminiMsg m;
    std::string_view content;
    bool hasContent = false;
    // Message text serves only to find the first prompt, so once that is known the content is no
    // longer read.
    const bool wantContent = firstPrompt_.empty();
    const bool read = eachMember(obj, [&](const od::raw_json_string& k, od::value& val) {
      bool ok = true;
      if (k == "id") ok = readString(val, m.id);
      else if (k == "timestamp") ok = readString(val, m.timestamp);
      else if (k == "type") ok = readString(val, m.type);
      else if (k == "model") ok = readString(val, m.model);
      else if (k == "kind") ok = readString(val, m.kind);
      else if (k == "sessionId") ok = readString(val, m.sessionId);
      else if (k == "tokens") ok = readCounts(val, kTokenFields, m.tokens);
      else if (k == "content" && wantContent) ok = hasContent = readRaw(val, content);
      return ok;
    });
    if (!read) return false;
    // A session id is taken only from a line that also has a kind; a later such line replaces it.
    if (!m.kind.empty() && !m.sessionId.empty()) sessionId_ = m.sessionId;
    if (m.type == "user" && firstPrompt_.empty() && hasContent) {
      std::string p = cleanPrompt(extractTextContent(content));
      // A user message that cleans down to nothing is passed over, and the next one is tried.
      if (!p.empty()) firstPrompt_ = std::move(p);
    }
    if (m.type == "gemini" && m.tokens && !m.id.empty()) {
      // If id "a" comes with output 5 and again with output 12, the map holds 12 and order_ lists
      // "a" once, so finalize() counts one response with 12.
      auto [it, inserted] = dedup_.insert_or_assign(m.id, m);
      if (inserted) order_.push_back(m.id);
    }
    return true;
  }

  fileAgg finalize(const std::string& path, int64_t mtimeNs, int64_t size) override {
    fileAgg a;
    a.Provider = "gemini";
    a.Path = path;
    a.MTime = mtimeNs;
    a.Size = size;
    a.SessionID = sessionId_.empty() ? transcriptStem(path) : sessionId_;
    for (const auto& id : order_) {
      auto it = dedup_.find(id);
      if (it == dedup_.end() || !it->second.tokens) continue;
      const geminiMsg& m = it->second;
      a.note(parseISO(m.timestamp));
      // Messages that name no model are counted together under "gemini".
      std::string model = m.model.empty() ? "gemini" : m.model;
      a.Responses = satAdd(a.Responses, 1);
      a.ModelResp[model] = satAdd(a.ModelResp[model], 1);
      tokAgg t;
      t.OutputGen = m.tokens->output;
      t.Thoughts = m.tokens->thoughts;
      // The message's total goes in as a context size and not into the Total count.
      t.ContextPeak = m.tokens->total;
      a.Models[model].add(t);
      // The day is the part of an ISO timestamp before the T. A message with a shorter timestamp
      // still counts in Models but belongs to no day.
      if (m.timestamp.size() >= 10) a.Daily[m.timestamp.substr(0, 10)][model].add(t);
    }
    a.Label = firstPrompt_.empty() ? a.SessionID : firstPrompt_;
    a.Model = topModel("gemini", a.Models);
    return a;
  }

  // Tells whether the ids and messages fit together: equal in number, with each listed id leading
  // to a message that has counts. Feeding lines to a new scan keeps this true; a loaded state has
  // to be checked, since loadState() looks only at types.
  bool valid() const override {
    if (!hasDedup_ || order_.size() != dedup_.size()) return false;
    for (const auto& id : order_) {
      auto it = dedup_.find(id);
      if (it == dedup_.end() || !it->second.tokens) return false;
    }
    return true;
  }

  // Written by hand, as util::jsonEncode writes the same object (keys in
  // byte order): {"dedup":{id:{"content":null,"id":...,"kind":...,
  // "model":...,"sessionId":...,"timestamp":...,"tokens":{...} or null,
  // "type":...}},"firstPrompt":...,"order":[...],"sessionId":...}. A long
  // chat keeps thousands of messages here, and every scan of it ends by
  // writing them: as a tree first, that cost more than the scan.
  std::optional<std::string> state() const override {
    // The hash map has no fixed order, so pointers to its entries are sorted by id, which avoids
    // copying the messages. They stay valid because nothing here changes the map.
    std::vector<const std::pair<const std::string, geminiMsg>*> msgs;
    msgs.reserve(dedup_.size());
    for (const auto& e : dedup_) msgs.push_back(&e);
    std::sort(msgs.begin(), msgs.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::string out = "{\"dedup\":{";
    for (size_t i = 0; i < msgs.size(); ++i) {
      const geminiMsg& m = msgs[i]->second;
      if (i) out += ',';
      appendQuoted(out, msgs[i]->first);
      // Each literal ends the part before it and opens the next key; the first follows the id just
      // written as the entry's key. The content is written as null because geminiMsg does not keep
      // it.
      for (auto [key, text] : {std::pair{":{\"content\":null,\"id\":", &m.id}, std::pair{",\"kind\":", &m.kind},
                               std::pair{",\"model\":", &m.model}, std::pair{",\"sessionId\":", &m.sessionId},
                               std::pair{",\"timestamp\":", &m.timestamp}}) {
        out += key;
        appendQuoted(out, *text);
      }
      out += ",\"tokens\":";
      if (m.tokens) {
        out += '{';
        // Zero counts are written too, unlike in a tokAgg, so a message with tokens has all five
        // keys.
        for (size_t f = 0; f < std::size(kSortedTokenFields); ++f) {
          out += f ? ",\"" : "\"";
          out += kSortedTokenFields[f].first;
          out += "\":";
          out += std::to_string((*m.tokens).*kSortedTokenFields[f].second);
        }
        out += '}';
      } else {
        out += "null";
      }
      out += ",\"type\":";
      appendQuoted(out, m.type);
      out += '}';
    }
    out += '}';
    // An empty prompt or session id is left out, and loadState() reads the missing key back as
    // empty.
    if (!firstPrompt_.empty()) {
      out += ",\"firstPrompt\":";
      appendQuoted(out, firstPrompt_);
    }
    out += ",\"order\":[";
    for (size_t i = 0; i < order_.size(); ++i) {
      if (i) out += ',';
      appendQuoted(out, order_[i]);
    }
    out += ']';
    if (!sessionId_.empty()) {
      out += ",\"sessionId\":";
      appendQuoted(out, sessionId_);
    }
    out += '}';
    return out;
  }

  // Everything is read into locals first, so a state that is refused leaves the scan unchanged.
  // Missing and null members are accepted as empty.
  bool loadState(std::string_view text) override {
    json s = util::jsonParse(text);
    if (!s.is_object()) return false;
    std::string sid, prompt;
    for (auto [key, out] : {std::pair{"sessionId", &sid}, std::pair{"firstPrompt", &prompt}}) {
      auto it = s.find(key);
      if (it == s.end() || it->is_null()) continue;
      if (!it->is_string()) return false;
      *out = it->get<std::string>();
    }
    std::vector<std::string> order;
    if (auto it = s.find("order"); it != s.end() && !it->is_null()) {
      if (!it->is_array()) return false;
      for (const auto& e : *it) {
        if (!e.is_string()) return false;
        order.push_back(e.get<std::string>());
      }
    }
    std::unordered_map<std::string, geminiMsg> dedup;
    // A state without "dedup" still loads, but this flag then makes valid() return false; an empty
    // object there is fine.
    bool hasDedup = false;
    if (auto it = s.find("dedup"); it != s.end() && !it->is_null()) {
      if (!it->is_object()) return false;
      hasDedup = true;
      for (auto m = it->begin(); m != it->end(); ++m) {
        auto msg = msgFromJSON(*m);
        if (!msg) return false;
        // Stored under the key of the saved object, not under the message's own "id" member.
        dedup[m.key()] = std::move(*msg);
      }
    }
    sessionId_ = std::move(sid);
    firstPrompt_ = std::move(prompt);
    order_ = std::move(order);
    dedup_ = std::move(dedup);
    hasDedup_ = hasDedup;
    return true;
  }

 private:
  std::string sessionId_, firstPrompt_;
  std::vector<std::string> order_;
  std::unordered_map<std::string, geminiMsg> dedup_;
  // True from the start, so a scan that has read nothing yet is valid.
  bool hasDedup_ = true;
};

}  // namespace

std::unique_ptr<usageScanner> newGeminiScan() { return std::make_unique<geminiScan>(); }

}  // namespace usage
