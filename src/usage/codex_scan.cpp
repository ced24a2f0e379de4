// Codex transcripts: an envelope {"type", "payload"} per line. The token
// counts are running totals, so only the last "token_count" report counts.
#include <nlohmann/json.hpp>

#include "usage/json_line.hpp"
#include "usage/line_skim.hpp"
#include "usage/scanner.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace usage {
namespace {

using namespace jsonline;

// Member names equal the JSON keys. They are paired in the table below, not matched automatically.
struct codexUsage {
  int64_t input_tokens = 0, cached_input_tokens = 0, output_tokens = 0, reasoning_output_tokens = 0, total_tokens = 0;
};

// One table serves readInfo, state and loadState, so a count listed here is read, saved and
// restored alike; finalize still copies each field by hand.
constexpr CountFields<codexUsage> kCodexUsageFields[] = {
    {"input_tokens", &codexUsage::input_tokens},   {"cached_input_tokens", &codexUsage::cached_input_tokens},
    {"output_tokens", &codexUsage::output_tokens}, {"reasoning_output_tokens", &codexUsage::reasoning_output_tokens},
    {"total_tokens", &codexUsage::total_tokens},
};

// "info": {"total_token_usage": {...}}
bool readInfo(od::value v, bool& present, std::optional<codexUsage>& total) {
  // Other keys pass untouched; a total_token_usage that readCounts refuses fails the whole
  // payload.
  return eachMemberOf(v, present, [&](const od::raw_json_string& k, od::value& val) {
    return k != "total_token_usage" || readCounts(val, kCodexUsageFields, total);
  });
}

// Holds the members of all three envelope types, of which one line fills only its own. The strings
// are copies, so they don't depend on the buffer that was parsed.
struct Payload {
  std::string id, timestamp, cwd, model, type, message;
  bool infoPresent = false;
  std::optional<codexUsage> total;
};

// Keeps only the latest facts of a session: feedPadded folds each line into the fields through
// apply, and finalize builds the aggregate from them. Nothing is summed across lines.
class codexScan final : public usageScanner {
 public:
  bool feedPadded(std::string_view line) override {
    if (skimmed(line)) return true;
    od::document doc;
    od::object obj;
    if (!openObject(line, doc, obj)) return false;
    std::string type;
    std::string_view payload;
    bool hasPayload = false;
    const bool read = eachMember(obj, [&](const od::raw_json_string& k, od::value& val) {
      if (k == "type") {
        if (!readString(val, type)) return false;
      } else if (k == "payload") {
        // Kept as raw text because "type" may follow "payload" in the line, and the type decides
        // which members are read.
        if (!readRaw(val, payload)) return false;
        hasPayload = true;
      }
      return true;
    });
    if (!read) return false;
    // Nothing to learn here, yet the line is well formed, so it is accepted.
    if (!hasPayload || (type != "session_meta" && type != "turn_context" && type != "event_msg")) return true;
    // The payload is parsed on its own: a wrong shape there must not reject
    // the line, and the on-demand iterator cannot go back.
    std::string padded;
    padded.reserve(payload.size() + kLinePadding);
    padded.assign(payload);
    // simdjson may read past the end of the JSON, so spare bytes must follow it; iterate gets the
    // payload's length and the padded size separately.
    padded.append(kLinePadding, ' ');
    od::document pdoc;
    // get returns an error code, nonzero on failure, so this branch leaves the fields unchanged.
    if (parser().iterate(padded.data(), payload.size(), padded.size()).get(pdoc)) return true;
    Payload p;
    od::object po;
    if (pdoc.get_object().get(po)) return true;
    // Fields change only after the whole payload has decoded, so a half-read one leaves no trace.
    if (!readPayloadObject(po, type, p)) return true;
    apply(type, p);
    return true;
  }

  // Works from the fields without changing them, so more lines can be fed and finalize called
  // again.
  fileAgg finalize(const std::string& path, int64_t mtimeNs, int64_t size) override {
    fileAgg a;
    a.Provider = "codex";
    a.Path = path;
    a.MTime = mtimeNs;
    a.Size = size;
    a.SessionID = sessionId_.empty() ? transcriptStem(path) : sessionId_;
    a.Cwd = cwd_;
    a.First = first_;
    a.Last = last_;
    a.Model = model_.empty() ? "unknown(openai)" : model_;
    std::string lower = util::toLower(a.Model);
    // Matched as lower-case substrings anywhere in the name: "Qwen-7b" becomes "qwen-7b" and
    // counts as local.
    a.Local = lower.find("gemma") != std::string::npos || lower.find("qwen") != std::string::npos ||
              lower.find("llama") != std::string::npos;
    a.Label = prompt_.empty() ? a.SessionID : prompt_;
    // Without a token report there are no responses, models or days; a report of zeros still
    // passes.
    if (!usage_) return a;
    a.CostKnown = true;
    // The running total stands for the whole session, so it is booked as a single response.
    a.Responses = 1;
    a.ModelResp[a.Model] = 1;
    tokAgg t;
    t.Input = usage_->input_tokens;
    t.CachedInput = usage_->cached_input_tokens;
    t.Output = usage_->output_tokens;
    t.Reasoning = usage_->reasoning_output_tokens;
    t.Total = usage_->total_tokens;
    a.Models[a.Model] = t;
    // The full total goes to the day of first_; it is not split when a session runs past midnight.
    a.Daily[isoDate(first_)][a.Model] = t;
    return a;
  }

  bool valid() const override { return true; }

  // Empty fields are left out, and loadState accepts missing keys.
  std::optional<std::string> state() const override {
    json s = json::object();
    if (!sessionId_.empty()) s["sessionId"] = sessionId_;
    if (!cwd_.empty()) s["cwd"] = cwd_;
    if (!first_.isZero()) s["first"] = isoText(first_);
    if (!last_.isZero()) s["last"] = isoText(last_);
    if (!model_.empty()) s["model"] = model_;
    if (!prompt_.empty()) s["prompt"] = prompt_;
    if (usage_) s["usage"] = countsJSON(*usage_, kCodexUsageFields);
    return util::jsonEncode(s);
  }

  // Everything is decoded into locals and assigned at the end, so a false return leaves the
  // scanner as it was.
  bool loadState(std::string_view text) override {
    json s = util::jsonParse(text);
    if (!s.is_object()) return false;
    std::string strs[6];
    // The order is tied to the strs indexes used below.
    const char* keys[6] = {"sessionId", "cwd", "first", "last", "model", "prompt"};
    for (int i = 0; i < 6; ++i) {
      auto it = s.find(keys[i]);
      if (it == s.end() || it->is_null()) continue;
      if (!it->is_string()) return false;
      strs[i] = it->get<std::string>();
    }
    std::optional<codexUsage> u;
    if (auto it = s.find("usage"); it != s.end() && !it->is_null()) {
      if (!it->is_object()) return false;
      codexUsage cu;
      if (!countsFromJSON(*it, kCodexUsageFields, cu)) return false;
      u = cu;
    }
    sessionId_ = strs[0];
    cwd_ = strs[1];
    first_ = parseISO(strs[2]);
    last_ = parseISO(strs[3]);
    model_ = strs[4];
    prompt_ = strs[5];
    usage_ = u;
    return true;
  }

 private:
  // Only three envelope types carry anything read here; the rest (tool
  // calls, their output, reasoning) are most of the bytes. A line whose
  // type is plainly another one is done without a parse. The token totals
  // sit under "total_token_usage", so no search for a usage key can stand
  // in for this test.
  static bool skimmed(std::string_view line) {
    std::string_view type;
    bool typed = false;
    const bool walked = skim::eachMember(line, [&](std::string_view k, std::string_view v) {
      // A null type counts as none, as in an untyped line.
      if (k != "type" || skim::isNull(v)) return true;
      typed = true;
      // Text that plainString refuses ends the walk, which sends the line to the full parse.
      return skim::plainString(v, type);
    });
    // An untyped line is done too: the parse would keep an empty type and accept it without
    // effect.
    return walked && (!typed || (type != "session_meta" && type != "turn_context" && type != "event_msg"));
  }

  // Decodes the members the envelope's type needs; false when the payload
  // has the wrong shape (the line is then accepted and the payload ignored).
  static bool readPayloadObject(od::object& o, const std::string& envType, Payload& p) {
    return eachMember(o, [&](const od::raw_json_string& k, od::value& val) {
      bool ok = true;
      if (envType == "session_meta") {
        if (k == "id") ok = readString(val, p.id);
        else if (k == "timestamp") ok = readString(val, p.timestamp);
        else if (k == "cwd") ok = readString(val, p.cwd);
      } else if (envType == "turn_context") {
        if (k == "model") ok = readString(val, p.model);
      } else {
        // This is the payload's own type, such as "token_count", not the envelope's.
        if (k == "type") ok = readString(val, p.type);
        else if (k == "message") ok = readString(val, p.message);
        else if (k == "info") ok = readInfo(val, p.infoPresent, p.total);
      }
      return ok;
    });
  }

  void apply(const std::string& type, const Payload& p) {
    if (type == "session_meta") {
      // A later session_meta replaces the id and cwd, but empty values never erase known ones.
      if (!p.id.empty()) sessionId_ = p.id;
      if (!p.cwd.empty()) cwd_ = p.cwd;
      noteTime(first_, last_, parseISO(p.timestamp));
    } else if (type == "turn_context") {
      // The first model named stays, even if later turns name another.
      if (model_.empty() && !p.model.empty()) model_ = p.model;
    } else if (p.type == "user_message") {
      // A message that cleans to nothing leaves the prompt open for the next one.
      if (prompt_.empty()) prompt_ = cleanPrompt(p.message);
    } else if (p.type == "token_count" && p.infoPresent && p.total) {
      // Replaced, not added: reports of 100 and then 250 output tokens give 250, not 350.
      usage_ = p.total;
    }
  }

  // A field added here must also go through state and loadState, or it is lost on resuming.
  std::string sessionId_, cwd_, model_, prompt_;
  IsoTime first_, last_;
  std::optional<codexUsage> usage_;
};

}  // namespace

std::unique_ptr<usageScanner> newCodexScan() { return std::make_unique<codexScan>(); }

}  // namespace usage
