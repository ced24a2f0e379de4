/*
 * Reads rate-limit snapshots from files into quotaOut values and logs their changes. loadQuotas
 * walks the folders, passes matching files to parseQuotaFile, keeps one result per provider, fills
 * gaps left by undecodable files from the in-memory cache, then hands the map to
 * recordQuotaHistory. That function appends a line only when the text from quotaOutJSON differs
 * from the last one recorded in this process; quotaOutFromJSON reverses that encoding. The cache
 * and the last recorded texts each have their own mutex, and loading takes them one after the
 * other, not nested.
 */
#include "usage/quota.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <mutex>

#include "usage/iso_time.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/ledger.hpp"
#include "util/statepaths.hpp"
#include "util/timefmt.hpp"

namespace usage {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::mutex gQuotaMu;  // the quota lock
std::map<std::string, quotaOut> gQuotaCache;
std::mutex gHistoryMu;  // the quota history lock
// Encoded snapshot last handled per provider. It starts empty with the process, so the first
// snapshot of a provider is appended even if the history file already ends with the same one.
std::map<std::string, std::string> gLastRecorded;

// Typed member reads: false on a wrong type; null or missing keep `out`.
struct QuotaReader {
  const json& o;
  // Goes false on the first wrong type and stays so: callers can run all their reads and test once
  // at the end.
  bool ok = true;
  const json* at(const char* k) const {
    auto it = o.find(k);
    return it == o.end() || it->is_null() ? nullptr : &*it;
  }
  void str(const char* k, std::string& out) {
    if (const json* v = at(k)) v->is_string() ? void(out = v->get<std::string>()) : void(ok = false);
  }
  void boolean(const char* k, bool& out) {
    if (const json* v = at(k)) v->is_boolean() ? void(out = v->get<bool>()) : void(ok = false);
  }
  void number(const char* k, std::optional<double>& out) {
    if (const json* v = at(k)) v->is_number() ? void(out = v->get<double>()) : void(ok = false);
  }
};

bool decodeWindow(const json& w, quotaWindowOut& out) {
  if (!w.is_object()) return false;
  QuotaReader r{w};
  r.str("window", out.Window);
  r.str("label", out.Label);
  r.number("usedPercentage", out.UsedPercentage);
  r.str("resetsAt", out.ResetsAt);
  r.boolean("expired", out.Expired);
  return r.ok;
}

bool decodeHead(const json& doc, quotaOut& q) {
  QuotaReader r{doc};
  r.str("provider", q.Provider);
  r.boolean("subscription", q.Subscription);
  r.boolean("selfHosted", q.SelfHosted);
  r.str("plan", q.Plan);
  r.str("displayName", q.DisplayName);
  r.str("capturedAt", q.CapturedAt);
  r.str("source", q.Source);
  return r.ok;
}

}  // namespace

// Member order and omissions matter because recordQuotaHistory compares the encoded text.
// CapturedAt is part of it, so a new capture time alone makes a new history line, while a change
// in HermesDaily alone does not.
ordered_json quotaOutJSON(const quotaOut& q) {
  ordered_json j;
  j["provider"] = q.Provider;
  j["subscription"] = q.Subscription;
  if (q.SelfHosted) j["selfHosted"] = true;
  if (!q.Plan.empty()) j["plan"] = q.Plan;
  if (!q.DisplayName.empty()) j["displayName"] = q.DisplayName;
  if (!q.CapturedAt.empty()) j["capturedAt"] = q.CapturedAt;
  if (!q.Source.empty()) j["source"] = q.Source;
  if (q.Windows.empty()) {
    j["windows"] = nullptr;
  } else {
    ordered_json ws = ordered_json::array();
    for (const auto& w : q.Windows) {
      ordered_json o;
      o["window"] = w.Window;
      if (!w.Label.empty()) o["label"] = w.Label;
      o["usedPercentage"] = w.UsedPercentage ? ordered_json(*w.UsedPercentage) : ordered_json(nullptr);
      if (!w.ResetsAt.empty()) o["resetsAt"] = w.ResetsAt;
      if (w.Expired) o["expired"] = true;
      ws.push_back(std::move(o));
    }
    j["windows"] = std::move(ws);
  }
  return j;
}

// Expired is taken as stored and not measured against the clock, so an old snapshot reads as it
// was when recorded. One bad window rejects the whole snapshot.
std::optional<quotaOut> quotaOutFromJSON(const json& j) {
  if (!j.is_object()) return std::nullopt;
  quotaOut q;
  if (!decodeHead(j, q)) return std::nullopt;
  if (auto it = j.find("windows"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& w : *it) {
      quotaWindowOut out;
      if (!decodeWindow(w, out)) return std::nullopt;
      q.Windows.push_back(std::move(out));
    }
  }
  return q;
}

// The order counts: the first folder holds the history, and loadQuotas keeps the earlier folder's
// file when two have the same modification time.
std::vector<std::string> quotaDirs() {
  if (std::string d = env::get("QUORVEL_BETA_QUOTA_DIR"); !d.empty()) return {d};
  std::string base = util::baseStateDir();
  return {base, util::joinPath(base, "quota")};
}

std::string quotaHistoryPath() { return util::joinPath(quotaDirs().front(), "quota_history.jsonl"); }

std::optional<quotaOut> parseQuotaFile(std::string_view bytes, std::string_view name) {
  json doc = util::jsonParse(bytes);
  if (!doc.is_object()) return std::nullopt;
  quotaOut q;
  if (!decodeHead(doc, q)) return std::nullopt;
  if (q.Provider.empty()) q.Provider = std::string(name);
  if (auto it = doc.find("hermesDaily"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    if (!it->empty()) q.HermesDaily = *it;
  }
  if (auto it = doc.find("windows"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& w : *it) {
      quotaWindowOut out;
      if (!decodeWindow(w, out)) return std::nullopt;
      // What the file claims is discarded; the clock decides below, once windows from either
      // layout are in.
      out.Expired = false;
      if (!out.Window.empty() || !out.Label.empty()) q.Windows.push_back(std::move(out));
    }
  }
  if (auto rl = doc.find("rate_limits"); q.Windows.empty() && rl != doc.end() && rl->is_object()) {
    struct Row {
      const char* window;
      const char* label;
      std::vector<const char*> keys;
    };
    const Row rows[] = {{"5h", "5-hour", {"five_hour", "fiveHour", "5h"}},
                        {"weekly", "7-day", {"seven_day", "sevenDay", "weekly", "7d"}}};
    for (const auto& row : rows) {
      const json* v = nullptr;
      // The first spelling present decides even if its value is null: with `five_hour` null, a
      // filled `fiveHour` is not tried and the row is skipped.
      for (const char* k : row.keys)
        if (auto it = rl->find(k); it != rl->end()) {
          v = &*it;
          break;
        }
      if (!v || !v->is_object()) continue;
      QuotaReader r{*v};
      std::optional<double> a, b;
      std::string ra, rb;
      r.number("used_percentage", a);
      r.number("usedPercentage", b);
      r.str("resets_at", ra);
      r.str("resetsAt", rb);
      // A wrong type here costs only this window, whereas in `windows` it rejects the file.
      if (!r.ok) continue;
      quotaWindowOut w;
      w.Window = row.window;
      w.Label = row.label;
      // Tests presence, not value: a `used_percentage` of 0 still wins over `usedPercentage`.
      w.UsedPercentage = a ? a : b;
      w.ResetsAt = !ra.empty() ? ra : rb;
      q.Windows.push_back(std::move(w));
    }
  }
  const util::WallTime now = util::now();
  // An empty or unparsable reset time leaves the window unexpired, as does one equal to now.
  for (auto& w : q.Windows)
    if (auto t = util::parseRFC3339(w.ResetsAt); t && *t < now) w.Expired = true;
  if (q.Windows.empty() && !q.SelfHosted) return std::nullopt;
  return q;
}

std::map<std::string, quotaOut> loadQuotas() {
  // Usage documents are built side by side: one load at a time keeps the
  // history in the order the files were read.
  static std::mutex loadMu;
  std::lock_guard order(loadMu);
  std::map<std::string, quotaOut> result;
  std::map<std::string, int64_t> keptTime;
  std::vector<std::string> failed;
  for (const auto& dir : quotaDirs()) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    std::vector<std::string> names;
    while (auto* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
    for (const auto& file : names) {
      if (!file.starts_with("quota_") || !file.ends_with(".json") || file.size() < 11) continue;
      std::string path = util::joinPath(dir, file);
      struct stat st;
      if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      // The prefix takes 6 characters and the suffix 5: "quota_codex.json" has 16, so substr(6, 5)
      // gives "codex".
      std::string name = file.substr(6, file.size() - 11);
      int64_t mt = (int64_t)st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec;
      auto bytes = util::readFile(path, 16u << 20);
      std::optional<quotaOut> q = bytes ? parseQuotaFile(*bytes, name) : std::nullopt;
      if (!q) {
        failed.push_back(name);
        continue;
      }
      auto k = keptTime.find(q->Provider);
      if (k == keptTime.end() || mt > k->second) {
        keptTime[q->Provider] = mt;
        result[q->Provider] = std::move(*q);
      }
    }
  }
  {
    std::lock_guard lk(gQuotaMu);
    // The cached copy stands in only where no folder gave a good file for that name. A provider
    // whose files are gone does not get into `failed`, so it drops out of the result.
    for (const auto& name : failed)
      if (!result.count(name))
        if (auto c = gQuotaCache.find(name); c != gQuotaCache.end()) result[name] = c->second;
    for (const auto& [p, q] : result) gQuotaCache[p] = q;
  }
  recordQuotaHistory(result);
  return result;
}

void recordQuotaHistory(const std::map<std::string, quotaOut>& snaps) {
  std::lock_guard lk(gHistoryMu);
  for (const auto& [provider, q] : snaps) {
    ordered_json snap = quotaOutJSON(q);
    std::string text = util::jsonEncode(snap);
    auto& last = gLastRecorded[provider];
    if (last == text) continue;
    last = text;
    ordered_json line;
    line["ts"] = util::rfc3339Nano(util::now());
    line["provider"] = provider;
    line["snapshot"] = std::move(snap);
    util::appendJSONLSync(quotaHistoryPath(), line);
  }
}

void resetQuotaStateForTest() {
  // Both locks are held together here, quota before history; code that ever nests them elsewhere
  // must keep that order.
  std::lock_guard a(gQuotaMu);
  gQuotaCache.clear();
  std::lock_guard b(gHistoryMu);
  gLastRecorded.clear();
}

}  // namespace usage
