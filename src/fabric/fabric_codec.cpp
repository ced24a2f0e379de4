#include "fabric/fabric_codec.hpp"

#include <nlohmann/json.hpp>

#include "fabric/fabric_json.hpp"
#include "util/json_read.hpp"
#include "util/strings.hpp"

namespace fabric {

namespace {

// Builds one record of the file: members at six spaces, the record's own
// braces at four (its place inside a top-level map).
class RecordWriter {
 public:
  explicit RecordWriter(std::string& out, const std::string& key) : out_(out) {
    out_ += "    ";
    appendJSONString(out_, key);
    out_ += ": {";
  }
  void str(const char* name, const std::string& v) {
    begin(name);
    appendJSONString(out_, v);
  }
  void optStr(const char* name, const std::string& v) {
    if (!v.empty()) str(name, v);
  }
  void raw(const char* name, const std::string& v) {
    begin(name);
    out_ += util::trimSpace(v);
  }
  void list(const char* name, const std::vector<std::string>& v) {
    begin(name);
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_ += "[";
    for (size_t i = 0; i < v.size(); ++i) {
      out_ += i ? ",\n        " : "\n        ";
      appendJSONString(out_, v[i]);
    }
    out_ += "\n      ]";
  }
  void boolean(const char* name, bool v) {
    begin(name);
    out_ += v ? "true" : "false";
  }
  void end() { out_ += first_ ? "}" : "\n    }"; }

 private:
  void begin(const char* name) {
    out_ += first_ ? "\n      \"" : ",\n      \"";
    first_ = false;
    out_ += name;
    out_ += "\": ";
  }
  std::string& out_;
  bool first_ = true;
};

}  // namespace

std::string encodeApp(const fabricApp& a) {
  std::string out;
  RecordWriter w(out, a.AppID);
  w.str("app_id", a.AppID);
  w.str("name", a.Name);
  w.str("version", a.Version);
  w.str("public_key", a.PublicKey);
  w.list("capabilities", a.Capabilities);
  w.str("registered_at", a.RegisteredAt);
  w.end();
  return out;
}

std::string encodeGrant(const fabricGrant& g) {
  std::string out;
  RecordWriter w(out, g.ID);
  w.str("id", g.ID);
  w.str("app_id", g.AppID);
  w.list("capabilities", g.Capabilities);
  w.str("token_hash", g.TokenHash);
  w.str("created_at", g.CreatedAt);
  w.str("expires_at", g.ExpiresAt);
  if (g.Revoked) w.boolean("revoked", true);
  w.end();
  return out;
}

std::string encodeTask(const fabricTask& t) {
  std::string out;
  out.reserve(t.Payload.size() + t.Result.size() + 512);
  RecordWriter w(out, t.ID);
  w.str("id", t.ID);
  w.str("app_id", t.AppID);
  w.str("type", t.Type);
  w.optStr("target", t.Target);
  w.raw("payload", t.Payload.empty() ? "null" : t.Payload);
  w.str("status", t.Status);
  if (!t.Result.empty()) w.raw("result", t.Result);
  if (!t.EvidenceIDs.empty()) w.list("evidence_ids", t.EvidenceIDs);
  w.optStr("run_id", t.RunID);
  w.optStr("idempotency_key", t.IdempotencyKey);
  w.optStr("request_sha256", t.RequestSHA256);
  w.str("created_at", t.CreatedAt);
  w.str("updated_at", t.UpdatedAt);
  w.end();
  return out;
}

std::string encodeEvidence(const fabricEvidence& e) {
  std::string out;
  out.reserve(e.Payload.size() + 512);
  RecordWriter w(out, e.ID);
  w.str("id", e.ID);
  w.str("app_id", e.AppID);
  w.optStr("task_id", e.TaskID);
  w.str("kind", e.Kind);
  w.raw("payload", e.Payload.empty() ? "null" : e.Payload);
  w.str("sha256", e.SHA256);
  w.optStr("idempotency_key", e.IdempotencyKey);
  w.str("created_at", e.CreatedAt);
  w.end();
  return out;
}

namespace {

// Decoding keeps every value of the expected type and notes each one that is
// not, so the caller can keep the original file.
struct Decoder {
  bool damaged = false;
  std::string_view text;  // the record's own text, for its raw members

  std::string str(const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return "";
    if (!it->is_string()) {
      damaged = true;
      return "";
    }
    return it->get<std::string>();
  }
  // The member's text as it stands in the record.
  std::string raw(const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return "";
    auto v = rawMember(text, k);
    if (!v) {
      damaged = true;
      return "";
    }
    return std::string(*v);
  }
  std::vector<std::string> list(const nlohmann::json& o, const char* k) {
    std::vector<std::string> out;
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return out;
    if (!it->is_array()) {
      damaged = true;
      return out;
    }
    for (const auto& v : *it) {
      if (v.is_string()) out.push_back(v.get<std::string>());
      else damaged = true;
    }
    return out;
  }
  bool boolean(const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return false;
    if (!it->is_boolean()) {
      damaged = true;
      return false;
    }
    return it->get<bool>();
  }
};

constexpr fabricSection kSections[] = {fabricSection::Apps, fabricSection::Grants, fabricSection::Tasks,
                                       fabricSection::Evidence};

}  // namespace

std::string storeText(const fabricStoreTexts& t) {
  std::string out;
  size_t guess = 64;
  for (const auto* list : {&t.apps, &t.grants, &t.tasks, &t.evidence})
    for (const auto& r : *list) guess += r->size() + 2;
  out.reserve(guess);
  auto section = [&](const char* name, const std::vector<std::shared_ptr<const std::string>>& records, bool first) {
    out += first ? "{\n  \"" : ",\n  \"";
    out += name;
    out += "\": {";
    bool any = false;
    for (const auto& r : records) {
      out += any ? ",\n" : "\n";
      any = true;
      out += *r;
    }
    out += any ? "\n  }" : "}";
  };
  section("apps", t.apps, true);
  section("grants", t.grants, false);
  if (!t.tasks.empty()) section("tasks", t.tasks, false);
  if (!t.evidence.empty()) section("evidence", t.evidence, false);
  out += "\n}";
  return out;
}

const char* sectionName(fabricSection s) {
  switch (s) {
    case fabricSection::Apps: return "apps";
    case fabricSection::Grants: return "grants";
    case fabricSection::Tasks: return "tasks";
    case fabricSection::Evidence: return "evidence";
  }
  return "";
}

std::optional<fabricSection> sectionNamed(std::string_view name) {
  for (auto s : kSections)
    if (name == sectionName(s)) return s;
  return std::nullopt;
}

bool decodeSection(fabricSection s, std::string_view sectionText, fabricState& into) {
  if (util::trimSpace(sectionText) == "null") return true;
  Decoder d;
  bool ok = forEachMember(sectionText, [&](const std::string& key, std::string_view text) {
    nlohmann::json o = util::jsonParse(text, util::kJsonOwnDocDepth);
    if (o.is_discarded() || !o.is_object()) {
      d.damaged = true;
      return;
    }
    d.text = text;
    switch (s) {
      case fabricSection::Apps:
        into.Apps[key] = fabricApp{d.str(o, "app_id"),     d.str(o, "name"),          d.str(o, "version"),
                                   d.str(o, "public_key"), d.list(o, "capabilities"), d.str(o, "registered_at")};
        break;
      case fabricSection::Grants:
        into.Grants[key] = fabricGrant{d.str(o, "id"),         d.str(o, "app_id"),     d.list(o, "capabilities"),
                                       d.str(o, "token_hash"), d.str(o, "created_at"), d.str(o, "expires_at"),
                                       d.boolean(o, "revoked")};
        break;
      case fabricSection::Tasks:
        into.Tasks[key] = fabricTask{
            d.str(o, "id"),        d.str(o, "app_id"),          d.str(o, "type"),           d.str(o, "target"),
            d.raw(o, "payload"),   d.str(o, "status"),          d.raw(o, "result"),         d.list(o, "evidence_ids"),
            d.str(o, "run_id"),    d.str(o, "idempotency_key"), d.str(o, "request_sha256"), d.str(o, "created_at"),
            d.str(o, "updated_at")};
        break;
      case fabricSection::Evidence:
        into.Evidence[key] = fabricEvidence{
            d.str(o, "id"),      d.str(o, "app_id"), d.str(o, "task_id"),         d.str(o, "kind"),
            d.raw(o, "payload"), d.str(o, "sha256"), d.str(o, "idempotency_key"), d.str(o, "created_at")};
        break;
    }
  });
  return ok && !d.damaged;
}

bool decodeStoreText(std::string_view text, fabricState& into) {
  if (util::trimSpace(text) == "null") return true;
  std::optional<std::string_view> sections[4];
  bool ok = forEachMember(text, [&](const std::string& key, std::string_view value) {
    // The last of duplicate members counts, as with a JSON decoder.
    if (auto s = sectionNamed(key)) sections[int(*s)] = value;
  });
  // Top-level members other than the maps are not read, but a text that is
  // not a JSON object at all is damage.
  if (!ok) return false;
  for (auto s : kSections)
    if (sections[int(s)] && !decodeSection(s, *sections[int(s)], into)) ok = false;
  return ok;
}

}  // namespace fabric
