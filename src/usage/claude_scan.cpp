// Claude Code transcripts: one JSON object per line; assistant lines carry a
// message id, a model and four usage counts. A message may be written on
// several lines (one per content block), each repeating id and usage: the
// first one counts. A resumed conversation copies earlier messages into its
// new file; across files a message (id and request id) counts once.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "usage/json_line.hpp"
#include "usage/line_skim.hpp"
#include "usage/message_claims.hpp"
#include "usage/scanner.hpp"
#include "util/json.hpp"

namespace usage {
namespace {

using namespace jsonline;

struct Usage4 {
  int64_t input = 0, output = 0, cacheCreation = 0, cacheRead = 0;
  bool present = false;
};

// Texts lie in the line (or in the parser's memory, for a parsed line).
struct ClaudeLine {
  std::string_view type, timestamp, cwd, gitBranch, version, aiTitle, id, model, requestId;
  bool isSidechain = false;
  bool hasMessage = false;
  std::string_view content;  // raw JSON, only while a first prompt is wanted
  bool hasContent = false;
  Usage4 usage;
};

constexpr CountFields<Usage4> kUsageFields[] = {
    {"input_tokens", &Usage4::input},
    {"output_tokens", &Usage4::output},
    {"cache_creation_input_tokens", &Usage4::cacheCreation},
    {"cache_read_input_tokens", &Usage4::cacheRead},
};

// The same names with their lengths, for the walk.
constexpr auto kUsageNames = [] {
  std::array<std::pair<std::string_view, int64_t Usage4::*>, std::size(kUsageFields)> names{};
  for (size_t i = 0; i < names.size(); ++i) names[i] = {kUsageFields[i].first, kUsageFields[i].second};
  return names;
}();

bool readMessage(od::value v, ClaudeLine& l, bool wantContent) {
  return eachMemberOf(v, l.hasMessage, [&](const od::raw_json_string& k, od::value& val) {
    bool ok = true;
    if (k == "id") ok = readString(val, l.id);
    else if (k == "model") ok = readString(val, l.model);
    else if (k == "usage") ok = readCounts(val, kUsageFields, l.usage, l.usage.present);
    else if (k == "content" && wantContent) {
      ok = readRaw(val, l.content);
      l.hasContent = ok;
    }
    return ok;
  });
}

class claudeScan final : public usageScanner {
 public:
  explicit claudeScan(const std::string& path) {
    agg_.Path = path;
    agg_.Provider = "claude";
    agg_.SessionID = transcriptStem(path);
    agg_.CostKnown = true;
  }

  bool feedPadded(std::string_view line) override { return feedLine(line, nullptr); }
  bool feedRead(std::string_view line, const LineBytes& bytes) override { return feedLine(line, &bytes); }

  bool feedLine(std::string_view line, const LineBytes* bytes) {
    if (skimmed(line, bytes)) return true;
    od::document doc;
    od::object obj;
    if (!openObject(line, doc, obj)) return false;
    ClaudeLine l;
    const bool wantContent = firstPrompt_.empty();
    const bool read = eachMember(obj, [&](const od::raw_json_string& k, od::value& val) {
      bool ok = true;
      if (k == "type") ok = readString(val, l.type);
      else if (k == "timestamp") ok = readString(val, l.timestamp);
      else if (k == "cwd") ok = readString(val, l.cwd);
      else if (k == "gitBranch") ok = readString(val, l.gitBranch);
      else if (k == "version") ok = readString(val, l.version);
      else if (k == "isSidechain") ok = readBool(val, l.isSidechain);
      else if (k == "aiTitle") ok = readString(val, l.aiTitle);
      else if (k == "requestId") ok = readString(val, l.requestId);
      else if (k == "message") ok = readMessage(val, l, wantContent);
      return ok;
    });
    if (!read) return false;
    apply(l);
    return true;
  }

  fileAgg finalize(const std::string& path, int64_t mtimeNs, int64_t size) override {
    claimPending();
    fileAgg a = agg_;
    a.Path = path;
    a.MTime = mtimeNs;
    a.Size = size;
    a.Label = !aiTitle_.empty() ? aiTitle_ : !firstPrompt_.empty() ? firstPrompt_ : a.SessionID;
    a.Model = topModel("claude", a.Models);
    return a;
  }

  bool valid() const override { return validState_; }

  void useClaims(messageClaims* c, int64_t rank) override {
    claimPending();
    claims_ = c;
    rank_ = rank;
  }

  // Only whole: responses still waiting for their claims (until finalize)
  // have no state yet.
  // Written by hand, as util::jsonEncode writes the same object (its keys
  // in order): {"agg":...,"aiTitle":...,"firstPrompt":...,"seen":{id:true}}.
  std::optional<std::string> state() const override {
    if (!pending_.empty()) return std::nullopt;
    std::string out = "{\"agg\":";
    appendFileAggJSON(out, agg_);
    for (auto [key, text] : {std::pair{",\"aiTitle\":", &aiTitle_}, std::pair{",\"firstPrompt\":", &firstPrompt_}})
      if (!text->empty()) {
        out += key;
        appendQuoted(out, *text);
      }
    std::vector<std::string_view> ids(seen_.begin(), seen_.end());
    std::sort(ids.begin(), ids.end());
    out += ",\"seen\":{";
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i) out += ',';
      appendQuoted(out, ids[i]);
      out += ":true";
    }
    out += "}}";
    return out;
  }

  bool loadState(std::string_view text) override {
    json s = util::jsonParse(text);
    if (!s.is_object()) return false;
    auto agg = s.find("agg");
    auto seen = s.find("seen");
    validState_ = false;
    std::optional<fileAgg> a;
    if (agg != s.end() && !agg->is_null()) {
      a = fileAggFromJSON(*agg);
      if (!a) return false;
    }
    decltype(seen_) ids;
    if (seen != s.end() && !seen->is_null()) {
      if (!seen->is_object()) return false;
      for (auto it = seen->begin(); it != seen->end(); ++it) ids.insert(it.key());
    }
    std::string title, prompt;
    for (auto [key, out] : {std::pair{"aiTitle", &title}, std::pair{"firstPrompt", &prompt}}) {
      auto it = s.find(key);
      if (it == s.end() || it->is_null()) continue;
      if (!it->is_string()) return false;
      *out = it->get<std::string>();
    }
    // A usable state carries its aggregate and all of its maps.
    validState_ = a && seen != s.end() && seen->is_object() && agg->contains("Models") &&
                  (*agg)["Models"].is_object() && agg->contains("ModelResp") && (*agg)["ModelResp"].is_object() &&
                  agg->contains("Daily") && (*agg)["Daily"].is_object();
    if (a) {
      agg_ = std::move(*a);
      forgetTotals();
    }
    seen_ = std::move(ids);
    aiTitle_ = std::move(title);
    firstPrompt_ = std::move(prompt);
    return true;
  }

 private:
  // Most lines are tool calls and their output, and the rest mostly
  // responses with plain texts and counts: such a line is walked once
  // (skim::walkObject) and never parsed. True when the line is done; false
  // when it must be parsed in full: the walk gives up on anything that the
  // parse might read differently or reject (escaped texts, counts that are
  // not plain digits, a title, a main-thread prompt while none is known),
  // so both ways agree.
  // `bytes`: what the reader learnt of the line's bytes, if it did.
  bool skimmed(std::string_view line, const LineBytes* bytes) {
    constexpr size_t npos = std::string_view::npos;
    const bool wantPrompt = firstPrompt_.empty();
    ClaudeLine l;
    bool typed = false, hasContent = false;
    // Null keeps what an earlier member of the same name gave, as the
    // parse reads it.
    auto text = [](std::string_view v, std::string_view& out) { return skim::isNull(v) || skim::plainString(v, out); };
    auto messageMember = [&](std::string_view k, size_t at) -> size_t {
      if (skim::is(k, "usage")) return skimUsage(line, at, l.usage);
      if (skim::is(k, "content") && wantPrompt) {
        // The parse reads it then, and rejects what is no JSON value.
        hasContent = true;
        if (at >= line.size() || !std::strchr("{[\"tfn-0123456789", line[at])) return npos;
      }
      const size_t end = skim::valueEnd(line, at);
      if (end == npos) return npos;
      const std::string_view v = line.substr(at, end - at);
      if (skim::is(k, "id")) return text(v, l.id) ? end : npos;
      if (skim::is(k, "model")) return text(v, l.model) ? end : npos;
      return end;
    };
    auto member = [&](std::string_view k, size_t at) -> size_t {
      if (skim::is(k, "message")) {
        if (skim::is(line.substr(at, 4), "null")) return skim::valueEnd(line, at);
        l.hasMessage = true;
        return skim::walkObject(line, at, messageMember);
      }
      const size_t end = skim::valueEnd(line, at);
      if (end == npos) return npos;
      const std::string_view v = line.substr(at, end - at);
      bool ok = true;
      if (skim::is(k, "type")) {
        ok = text(v, l.type);
        typed = typed || !skim::isNull(v);
      } else if (skim::is(k, "timestamp")) ok = text(v, l.timestamp);
      else if (skim::is(k, "cwd")) ok = text(v, l.cwd);
      else if (skim::is(k, "gitBranch")) ok = text(v, l.gitBranch);
      else if (skim::is(k, "version")) ok = text(v, l.version);
      else if (skim::is(k, "aiTitle")) ok = text(v, l.aiTitle);
      else if (skim::is(k, "requestId")) ok = text(v, l.requestId);
      else if (skim::is(k, "isSidechain")) {
        ok = skim::is(v, "true") || skim::is(v, "false") || skim::isNull(v);
        if (!skim::isNull(v)) l.isSidechain = skim::is(v, "true");
      }
      return ok ? end : npos;
    };
    const size_t end = skim::walkObject(line, skim::skipSpace(line, 0), member);
    if (end == npos || skim::skipSpace(line, end) != line.size()) return false;
    // A title, and a prompt that may name the session, are parsed.
    if (typed && skim::is(l.type, "ai-title")) return false;
    if (wantPrompt && skim::is(l.type, "user") && !l.isSidechain && l.hasMessage && hasContent) return false;
    // The parse rejects text that is not UTF-8, and control characters in
    // strings (only blanks follow the object, all ASCII).
    skim::ByteKinds kinds;
    if (bytes) kinds = {bytes->firstControl < end, bytes->nonAscii};
    else kinds = skim::byteKinds(line.substr(0, end));
    if (kinds.control || (kinds.nonAscii && !simdjson::validate_utf8(line.data(), end))) return false;
    apply(l);
    return true;
  }

  // A usage block as the parse reads it (jsonline::readCounts): null leaves
  // it, an object marks it present and sets the counts it names; one past
  // it, or npos to give up (a count that is not plain digits within the
  // signed 64-bit range, or any other type).
  static size_t skimUsage(std::string_view line, size_t at, Usage4& u) {
    constexpr size_t npos = std::string_view::npos;
    if (skim::is(line.substr(at, 4), "null")) return skim::valueEnd(line, at);
    if (at >= line.size() || line[at] != '{') return npos;
    u.present = true;
    return skim::walkObject(line, at, [&](std::string_view k, size_t vat) -> size_t {
      const size_t end = skim::valueEnd(line, vat);
      if (end == npos) return npos;
      const std::string_view v = line.substr(vat, end - vat);
      for (const auto& [name, field] : kUsageNames)
        if (k == name) {
          if (skim::isNull(v)) return end;
          return skim::plainCount(v, u.*field) ? end : npos;
        }
      return end;
    });
  }

  void apply(const ClaudeLine& l) {
    agg_.note(parseISO(l.timestamp));
    if (skim::is(l.type, "user")) {
      if (!l.isSidechain && firstPrompt_.empty() && l.hasMessage && l.hasContent) {
        std::string p = cleanPrompt(extractTextContent(l.content));
        if (!p.empty()) firstPrompt_ = std::move(p);
      }
      return;
    }
    if (skim::is(l.type, "ai-title")) {
      if (!l.aiTitle.empty()) aiTitle_ = l.aiTitle;
      return;
    }
    if (!skim::is(l.type, "assistant")) return;
    if (!l.hasMessage || !l.usage.present || l.model.empty() || skim::is(l.model, "<synthetic>") || l.id.empty())
      return;
    // Most messages are written on several lines: only the first copies
    // its id.
    if (seen_.find(l.id) != seen_.end()) return;
    seen_.emplace(l.id);
    Response r;
    r.model = modelSlot(l.model);
    if (l.timestamp.size() >= 10) r.day = l.timestamp.substr(0, 10);
    r.sidechain = l.isSidechain;
    r.tokens.Input = l.usage.input;
    r.tokens.Output = l.usage.output;
    r.tokens.CacheWrite = l.usage.cacheCreation;
    r.tokens.CacheRead = l.usage.cacheRead;
    r.tokens.TierInput = aboveClaudeTier(r.tokens.Input);
    r.tokens.TierOutput = aboveClaudeTier(r.tokens.Output);
    r.tokens.TierCacheWrite = aboveClaudeTier(r.tokens.CacheWrite);
    r.tokens.TierCacheRead = aboveClaudeTier(r.tokens.CacheRead);
    if (agg_.Cwd.empty() || agg_.GitBranch.empty() || agg_.Version.empty()) {
      r.place = true;
      r.cwd = l.cwd;
      r.gitBranch = l.gitBranch;
      r.version = l.version;
    }
    if (!claims_) {
      count(r);
      return;
    }
    // Claimed in batches: scans on several threads share the claims' lock.
    pendingKeys_.push_back(messageClaims::keyOf(l.id, l.requestId));
    pending_.push_back(std::move(r));
    if (pending_.size() >= kClaimBatch) claimPending();
  }

  // A model this transcript names (a handful each), and where its totals
  // sit once one of its responses counted: a response points at it instead
  // of carrying a copy of the name, and counts without looking it up.
  struct ModelSlot {
    std::string name;
    tokAgg* total = nullptr;
    int64_t* responses = nullptr;
  };

  ModelSlot* modelSlot(std::string_view name) {
    for (const auto& m : models_)
      if (m->name == name) return m.get();
    return models_.emplace_back(std::make_unique<ModelSlot>(ModelSlot{std::string(name)})).get();
  }

  // The totals point into agg_, which a loaded state replaces.
  void forgetTotals() {
    for (const auto& m : models_) m->total = nullptr, m->responses = nullptr;
    dayTotals_ = nullptr;
  }

  // A response that counts here unless another transcript claimed it first.
  struct Response {
    ModelSlot* model = nullptr;
    std::string day;
    bool sidechain = false;
    tokAgg tokens;
    // The place of the first response that counts, while one is wanted.
    bool place = false;
    std::string cwd, gitBranch, version;
  };
  static constexpr size_t kClaimBatch = 64;

  void count(const Response& r) {
    agg_.Responses = satAdd(agg_.Responses, 1);
    ModelSlot& m = *r.model;
    if (!m.total) {
      m.total = &agg_.Models[m.name];
      m.responses = &agg_.ModelResp[m.name];
    }
    *m.responses = satAdd(*m.responses, 1);
    if (r.sidechain) agg_.SideResp = satAdd(agg_.SideResp, 1);
    else agg_.MainResp = satAdd(agg_.MainResp, 1);
    if (r.place) {
      if (agg_.Cwd.empty()) agg_.Cwd = r.cwd;
      if (agg_.GitBranch.empty()) agg_.GitBranch = r.gitBranch;
      if (agg_.Version.empty()) agg_.Version = r.version;
    }
    m.total->add(r.tokens);
    if (r.day.empty()) return;
    // Responses come mostly in the order of their days.
    if (!dayTotals_ || r.day != day_) {
      dayTotals_ = &agg_.Daily[r.day];
      day_ = r.day;
    }
    (*dayTotals_)[m.name].add(r.tokens);
  }

  void claimPending() {
    if (pending_.empty()) return;
    claims_->claimEach(pendingKeys_, agg_.Path, rank_, won_);
    for (size_t i = 0; i < pending_.size(); ++i) {
      if (won_[i]) count(pending_[i]);
      else agg_.Duplicates = satAdd(agg_.Duplicates, 1);
    }
    pending_.clear();
    pendingKeys_.clear();
  }

  fileAgg agg_;
  std::vector<Response> pending_;  // not yet claimed
  std::vector<uint64_t> pendingKeys_;
  std::vector<char> won_;
  // Looked up by the line's text, without a copy of it.
  struct IdHash {
    using is_transparent = void;
    size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  std::unordered_set<std::string, IdHash, std::equal_to<>> seen_;
  std::vector<std::unique_ptr<ModelSlot>> models_;
  std::map<std::string, tokAgg>* dayTotals_ = nullptr;  // of day_
  std::string day_;
  std::string aiTitle_, firstPrompt_;
  bool validState_ = true;
  messageClaims* claims_ = nullptr;
  int64_t rank_ = 0;
};

}  // namespace

std::unique_ptr<usageScanner> newClaudeScan(const std::string& path) { return std::make_unique<claudeScan>(path); }

}  // namespace usage
