#include "fabric/fabric_store.hpp"

#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "fabric/fabric_json.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/rand_token.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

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

// Decoding keeps every value of the expected type and notes each one that is
// not, so the caller can keep the original file.
struct Decoder {
  bool damaged = false;

  std::string str(const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return "";
    if (!it->is_string()) {
      damaged = true;
      return "";
    }
    return it->get<std::string>();
  }
  std::string raw(const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return "";
    return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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
  template <class F>
  void map(const nlohmann::json& root, const char* k, F&& each) {
    auto it = root.find(k);
    if (it == root.end() || it->is_null()) return;
    if (!it->is_object()) {
      damaged = true;
      return;
    }
    for (auto r = it->begin(); r != it->end(); ++r) {
      if (!r->is_object()) {
        damaged = true;
        continue;
      }
      each(r.key(), *r);
    }
  }
};

std::string compactUTC(util::WallTime t) {
  std::string s = util::rfc3339(t);  // 2026-12-16T08:15:47Z
  std::string out;
  for (char c : s)
    if (c != '-' && c != ':') out.push_back(c);
  return out;
}

}  // namespace

fabricStoreT::fabricStoreT(std::string path) : path_(std::move(path)), rand_(util::randToken) {}

void fabricStoreT::setRandomForTest(std::function<std::string(size_t)> f) {
  std::unique_lock lk(mu_);
  rand_ = std::move(f);
}

fabricState fabricStoreT::snapshotForTest() const {
  std::shared_lock lk(mu_);
  return state_;
}

util::Status fabricStoreT::putTaskForTest(const fabricTask& t) {
  std::unique_lock lk(mu_);
  state_.Tasks[t.ID] = t;
  forgetEncoding(t.ID);
  return persistLocked();
}

std::string fabricStoreT::newID(const char* prefix, size_t bytes) {
  std::string r = rand_(bytes);
  if (r.empty()) return "";
  return prefix + r;
}

void fabricStoreT::forgetEncoding(const std::string& id) { encoded_.erase(id); }

void fabricStoreT::loadFromFile() {
  std::unique_lock lk(mu_);
  auto bytes = util::readFile(path_, size_t(4) << 30);
  if (!bytes) return;  // missing or unreadable: start empty
  Decoder d;
  nlohmann::json root;
  bool parsed = true;
  try {
    root = nlohmann::json::parse(*bytes);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (parsed && !root.is_object() && !root.is_null()) parsed = false;
  if (parsed && root.is_object()) {
    d.map(root, "apps", [&](const std::string& key, const nlohmann::json& o) {
      fabricApp a{d.str(o, "app_id"), d.str(o, "name"), d.str(o, "version"), d.str(o, "public_key"),
                  d.list(o, "capabilities"), d.str(o, "registered_at")};
      state_.Apps[key] = std::move(a);
    });
    d.map(root, "grants", [&](const std::string& key, const nlohmann::json& o) {
      fabricGrant g{d.str(o, "id"), d.str(o, "app_id"), d.list(o, "capabilities"), d.str(o, "token_hash"),
                    d.str(o, "created_at"), d.str(o, "expires_at"), d.boolean(o, "revoked")};
      state_.Grants[key] = std::move(g);
    });
    d.map(root, "tasks", [&](const std::string& key, const nlohmann::json& o) {
      fabricTask t{d.str(o, "id"),          d.str(o, "app_id"),          d.str(o, "type"),
                   d.str(o, "target"),      d.raw(o, "payload"),         d.str(o, "status"),
                   d.raw(o, "result"),      d.list(o, "evidence_ids"),   d.str(o, "run_id"),
                   d.str(o, "idempotency_key"), d.str(o, "request_sha256"), d.str(o, "created_at"),
                   d.str(o, "updated_at")};
      state_.Tasks[key] = std::move(t);
    });
    d.map(root, "evidence", [&](const std::string& key, const nlohmann::json& o) {
      fabricEvidence e{d.str(o, "id"),      d.str(o, "app_id"),          d.str(o, "task_id"),
                       d.str(o, "kind"),    d.raw(o, "payload"),         d.str(o, "sha256"),
                       d.str(o, "idempotency_key"), d.str(o, "created_at")};
      state_.Evidence[key] = std::move(e);
    });
  }
  if (parsed && !d.damaged) return;
  // The next write would replace the file with what could be read; keep the
  // original so nothing is lost without trace.
  std::string aside = path_ + ".corrupt-" + compactUTC(util::now());
  if (std::rename(path_.c_str(), aside.c_str()) == 0)
    util::logf("fabric: %s could not be read in full; moved aside to %s", path_.c_str(), aside.c_str());
  else
    util::logf("fabric: %s could not be read in full and could not be moved aside", path_.c_str());
}

std::string fabricStoreT::encodeLocked() {
  std::string out;
  size_t guess = 64;
  for (const auto& [id, enc] : encoded_) guess += enc.size() + 2;
  out.reserve(guess + 4096 * (state_.Apps.size() + state_.Grants.size() + 1));
  auto section = [&](const char* name, bool first) {
    out += first ? "{\n  \"" : ",\n  \"";
    out += name;
    out += "\": {";
  };
  auto close = [&](bool any) { out += any ? "\n  }" : "}"; };

  section("apps", true);
  bool any = false;
  for (const auto& [id, a] : state_.Apps) {
    out += any ? ",\n" : "\n";
    any = true;
    out += encodeApp(a);
  }
  close(any);
  section("grants", false);
  any = false;
  for (const auto& [id, g] : state_.Grants) {
    out += any ? ",\n" : "\n";
    any = true;
    out += encodeGrant(g);
  }
  close(any);
  auto cached = [&](const std::string& id, auto&& encode) -> const std::string& {
    auto it = encoded_.find(id);
    if (it == encoded_.end()) it = encoded_.emplace(id, encode()).first;
    return it->second;
  };
  if (!state_.Tasks.empty()) {
    section("tasks", false);
    any = false;
    for (const auto& [id, t] : state_.Tasks) {
      out += any ? ",\n" : "\n";
      any = true;
      out += cached(id, [&] { return encodeTask(t); });
    }
    close(any);
  }
  if (!state_.Evidence.empty()) {
    section("evidence", false);
    any = false;
    for (const auto& [id, e] : state_.Evidence) {
      out += any ? ",\n" : "\n";
      any = true;
      out += cached(id, [&] { return encodeEvidence(e); });
    }
    close(any);
  }
  out += "\n}";
  return out;
}

util::Status fabricStoreT::persistLocked() {
  std::string bytes = encodeLocked();
  if (auto s = util::ensureDir(util::dirName(path_), 0700); !s) return s;
  return util::writeFileAtomic(path_, bytes, 0600);
}

std::string fabricStatePath() {
  std::string v(util::trimSpace(env::get("TARVIK_FABRIC_STATE")));
  if (!v.empty()) return v;
  return util::joinPath(util::baseStateDir(), "fabric_v1.json");
}

std::shared_ptr<fabricStoreT> loadFabricStore(const std::string& path) {
  auto s = std::make_shared<fabricStoreT>(path);
  s->loadFromFile();
  return s;
}

namespace {
std::mutex gStoreMu;
std::shared_ptr<fabricStoreT> gStore;
}  // namespace

std::shared_ptr<fabricStoreT> fabricStore() {
  std::lock_guard lk(gStoreMu);
  if (!gStore) gStore = loadFabricStore(fabricStatePath());
  return gStore;
}

void setFabricStoreForTest(std::shared_ptr<fabricStoreT> s) {
  std::lock_guard lk(gStoreMu);
  gStore = std::move(s);
}

fabricTask publicTask(fabricTask t) {
  t.IdempotencyKey.clear();
  t.RequestSHA256.clear();
  return t;
}

fabricEvidence publicEvidence(fabricEvidence e) {
  e.IdempotencyKey.clear();
  return e;
}

}  // namespace fabric
