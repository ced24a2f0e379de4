#include "usage/usage_doc.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "net/reply.hpp"
#include "util/json_read.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace usage {

using nlohmann::json;
using nlohmann::ordered_json;

int clampDays(std::string_view text, int def, int lo, int hi) {
  auto n = util::parseInt(util::trimSpace(text));
  if (!n) return def;
  return (int)std::clamp<int64_t>(*n, lo, hi);
}

namespace {

// util::rfc3339 without the C library's calendar and printf: a document
// writes two times per session row. Times outside years 1970 to 9999 go the
// long way.
std::string utcText(util::WallTime t) {
  const int64_t secs = util::unixSeconds(t);
  if (secs < 0 || secs > 253'402'300'799) return util::rfc3339(t);
  // Days to a civil date (proleptic Gregorian), from the era of 400 years.
  const int64_t z = secs / 86400 + 719468, sod = secs % 86400;
  const int64_t era = z / 146097, doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2);
  char buf[20];
  auto two = [&](int at, int64_t v) {
    buf[at] = char('0' + v / 10);
    buf[at + 1] = char('0' + v % 10);
  };
  two(0, year / 100);
  two(2, year % 100);
  buf[4] = '-';
  two(5, month);
  buf[7] = '-';
  two(8, day);
  buf[10] = 'T';
  two(11, sod / 3600);
  buf[13] = ':';
  two(14, sod / 60 % 60);
  buf[16] = ':';
  two(17, sod % 60);
  return std::string(buf, 19) + 'Z';
}

}  // namespace

std::string tstr(const IsoTime& t) { return t.isZero() ? "" : utcText(t.wall()); }

std::string hermesProviderKey(std::string_view model) {
  std::string m = util::toLower(model);
  if (m.starts_with("glm")) return "glm";
  if (m.starts_with("gemma") || m.starts_with("qwen")) return "hermes";
  if (m.starts_with("grok")) return "grok";
  return "";
}

namespace {

struct Presentation {
  std::string displayName;
  std::string color;
};

Presentation present(const std::string& provider) {
  if (provider == "claude") return {"Claude Code", "#cc785c"};
  if (provider == "codex") return {"Codex (OpenAI)", ""};
  if (provider == "gemini") return {"Gemini", "#4285f4"};
  if (provider == "grok") return {"Grok (xAI)", ""};
  if (provider == "glm") return {"GLM (z.ai)", "#3b82f6"};
  return {provider, ""};
}

// The members of an object the document is building, added in order without
// the search for an existing name that operator[] makes (the names are
// distinct) and with room made once.
class Members {
 public:
  explicit Members(ordered_json& o, size_t room) : o_(o.get_ref<ordered_json::object_t&>()) { o_.reserve(room); }
  void put(const char* k, ordered_json v) { o_.emplace_back(k, std::move(v)); }

 private:
  ordered_json::object_t& o_;
};

// The same members as tokAggJSON but the tier parts, which only the price
// reads; built directly (the hot path of a document).
ordered_json tokJSON(const tokAgg& t) {
  ordered_json j = ordered_json::object();
  Members m(j, 10);
  auto put = [&](const char* k, int64_t v) {
    if (v != 0) m.put(k, v);
  };
  put("cacheRead", t.CacheRead);
  put("cacheWrite", t.CacheWrite);
  put("cachedInput", t.CachedInput);
  put("contextPeak", t.ContextPeak);
  put("input", t.Input);
  put("output", t.Output);
  put("outputGen", t.OutputGen);
  put("reasoning", t.Reasoning);
  put("thoughts", t.Thoughts);
  put("total", t.Total);
  return j;
}

ordered_json costJSON(bool known, double usd) { return known ? ordered_json(usd) : ordered_json(nullptr); }

struct ModelAcc {
  int64_t responses = 0;
  bool local = false;
  bool inWindow = false;
  tokAgg window;
};

struct DayAcc {
  int64_t tokens = 0;
  double cost = 0;
  bool unknown = false;
};

struct ProvAcc {
  int64_t sessions = 0;
  int64_t responses = 0;
  std::map<std::string, ModelAcc> models;
  std::map<std::string, DayAcc> days;
};

ordered_json emptyTotals() {
  ordered_json t;
  t["tokensHeadline"] = 0;
  t["responses"] = 0;
  t["sessions"] = 0;
  t["listCostUsd"] = 0.0;
  t["costReliable"] = false;
  t["providersWithUnknownCost"] = nullptr;
  t["costKnown"] = false;
  return t;
}

ordered_json pricingJSON(const pricingTable& p) {
  // Embedded as the file holds it, members in file order; text that is not
  // JSON cannot be embedded and is left out.
  if (!p.rawValid) return nullptr;
  ordered_json v = util::jsonParseOrdered(p.raw);
  return v.is_discarded() ? ordered_json(nullptr) : v;
}

ordered_json providerRow(const std::string& id, const std::string& displayName, const std::string& color) {
  ordered_json row;
  row["provider"] = id;
  row["displayName"] = displayName;
  if (!color.empty()) row["brandColor"] = color;
  return row;
}

util::WallTime midnightUTC(util::WallTime t) {
  int64_t s = util::unixSeconds(t);
  return util::fromUnixSeconds(s - ((s % 86400) + 86400) % 86400);
}

struct SessionRow {
  const fileAgg* agg;
  tokAgg sum;
  bool known;
  double cost;
  // Its place in the order of the rows: newest "last" first (the text
  // orders as its whole seconds), rows without one last, ties in cache order.
  bool noLast;
  int64_t lastSec;
  size_t index;
  bool operator<(const SessionRow& o) const {
    if (noLast != o.noLast) return o.noLast;
    if (lastSec != o.lastSec) return lastSec > o.lastSec;
    return index < o.index;
  }
};

// Model names repeat over every session and day: each is resolved in the
// price table once per document. The names are the cache's own strings,
// which outlive the document's build.
class PriceMemo {
 public:
  explicit PriceMemo(const pricingTable& table) : table_(table) {}
  pricingTable::Cost cost(std::string_view provider, std::string_view model, const tokAgg& t, bool local) {
    if (provider == "gemini" || provider == "glm" || local) return pricingTable::costAt(provider, nullptr, t, local);
    auto it = seen_.find(model);
    if (it == seen_.end()) it = seen_.emplace(model, table_.priceOf(model)).first;
    return pricingTable::costAt(provider, it->second, t, local);
  }

 private:
  const pricingTable& table_;
  std::unordered_map<std::string_view, const modelPrice*> seen_;
};

ordered_json sessionJSON(const SessionRow& s) {
  const fileAgg& a = *s.agg;
  ordered_json row = ordered_json::object();
  Members m(row, 17);
  m.put("id", a.SessionID);
  m.put("provider", a.Provider);
  m.put("label", a.Label);
  if (!a.Cwd.empty()) m.put("cwd", a.Cwd);
  if (!a.GitBranch.empty()) m.put("gitBranch", a.GitBranch);
  if (!a.Version.empty()) m.put("version", a.Version);
  if (!a.Model.empty()) m.put("model", a.Model);
  if (!a.First.isZero()) m.put("first", tstr(a.First));
  if (!a.Last.isZero()) m.put("last", tstr(a.Last));
  m.put("responses", a.Responses);
  m.put("tokens", tokJSON(s.sum));
  m.put("tokensHeadline", headlineTokens(a.Provider, s.sum));
  if (a.Provider == "claude" && (a.MainResp > 0 || a.SideResp > 0)) {
    ordered_json split = ordered_json::object();
    Members sm(split, 2);
    sm.put("mainResponses", a.MainResp);
    sm.put("sidechainResponses", a.SideResp);
    m.put("mainVsSidechain", std::move(split));
  }
  m.put("listCostUsd", costJSON(s.known, s.cost));
  m.put("costKnown", s.known);
  if (a.Local) m.put("local", true);
  return row;
}

}  // namespace

void mergeHermesUsage(ordered_json& doc, const std::map<std::string, quotaOut>& quotas, int days, util::WallTime now) {
  const json* daily = nullptr;
  for (const auto& [p, q] : quotas)
    if (q.HermesDaily.is_object() && !q.HermesDaily.empty()) {
      daily = &q.HermesDaily;
      break;
    }
  if (!daily) return;
  const std::string first = util::utcDay(now - std::chrono::hours(24) * (days - 1));
  std::map<std::string, std::map<std::string, tokAgg>> byKey;
  std::map<std::string, int64_t> sessions;
  for (auto d = daily->begin(); d != daily->end(); ++d) {
    if (d.key() < first || !d->is_object()) continue;
    for (auto m = d->begin(); m != d->end(); ++m) {
      std::string key = hermesProviderKey(m.key());
      if (key.empty() || !m->is_object()) continue;
      auto num = [&](const char* k) -> int64_t {
        auto it = m->find(k);
        return it != m->end() && it->is_number_integer() && !it->is_number_unsigned() ? it->get<int64_t>()
               : it != m->end() && it->is_number_unsigned()
                   ? (int64_t)std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX)
                   : 0;
      };
      tokAgg t;
      t.Input = num("input");
      t.Output = num("output");
      t.CacheRead = num("cacheRead");
      t.CacheWrite = num("cacheWrite");
      t.Reasoning = num("reasoning");
      byKey[key][m.key()].add(t);
      sessions[key] = satAdd(sessions[key], num("sessions"));
    }
  }
  for (const auto& [key, models] : byKey) {
    int64_t tokens = 0;
    ordered_json rows = ordered_json::array();
    for (const auto& [model, t] : models) {
      tokens = satAdd(tokens, satAdd(satAdd(t.Input, t.Output), satAdd(t.CacheRead, t.CacheWrite)));
      ordered_json r;
      r["model"] = model;
      r["responses"] = 0;
      r["tokens"] = tokJSON(t);
      r["listCostUsd"] = nullptr;
      r["costKnown"] = false;
      rows.push_back(std::move(r));
    }
    if (tokens == 0) continue;
    ordered_json* existing = nullptr;
    for (auto& row : doc["providers"])
      if (row["provider"] == key) existing = &row;
    if (existing) {
      (*existing)["tokens"] = tokens;
      (*existing)["sessions"] = sessions[key];
      (*existing)["models"] = std::move(rows);
    } else {
      Presentation p = present(key);
      ordered_json row = providerRow(key, p.displayName, p.color);
      row["sessions"] = sessions[key];
      row["tokens"] = tokens;
      row["listCostUsd"] = nullptr;
      row["costKnown"] = false;
      row["models"] = std::move(rows);
      doc["providers"].push_back(std::move(row));
    }
    doc["totals"]["tokensHeadline"] = satAdd(doc["totals"]["tokensHeadline"].get<int64_t>(), tokens);
  }
}

ordered_json buildUsageDoc(int days, std::string_view filter, bool building, const AggMap* cache,
                           const pricingTable& pricing, util::WallTime now) {
  ordered_json doc;
  doc["generated"] = util::rfc3339(now);
  doc["building"] = building;
  doc["days"] = days;
  doc["dataRange"] = ordered_json::object();
  doc["totals"] = emptyTotals();
  doc["providers"] = ordered_json::array();
  doc["sessions"] = ordered_json::array();
  doc["sessionsTotal"] = 0;
  doc["daily"] = ordered_json::array();
  doc["pricing"] = pricingJSON(pricing);
  doc["warnings"] = ordered_json::array();
  if (building || !cache) return doc;

  const util::WallTime windowStart = midnightUTC(now - std::chrono::hours(24) * days);
  const int64_t windowStartNs = util::unixNanos(windowStart);
  auto inWindow = [&](const std::string& day) {
    IsoTime t = parseISO(day + "T00:00:00Z");
    return t.set && t.ns >= windowStartNs;
  };

  std::map<std::string, ProvAcc> provs;
  std::vector<SessionRow> sessionRows;
  IsoTime first, last;
  int64_t considered = 0;
  bool anyClaude = false;
  std::unordered_map<std::string_view, bool> dayInWindow;  // memo: day keys repeat across sessions
  PriceMemo prices(pricing);
  sessionRows.reserve(cache->size());

  for (const auto& [path, ap] : *cache) {
    if (!ap) continue;
    const fileAgg& a = *ap;
    if (!filter.empty() && a.Provider != filter) continue;
    ++considered;
    if (a.Provider == "claude") anyClaude = true;
    noteTime(first, last, a.First);
    noteTime(first, last, a.Last);
    ProvAcc& acc = provs[a.Provider];
    acc.sessions = satAdd(acc.sessions, 1);
    acc.responses = satAdd(acc.responses, a.Responses);

    tokAgg sum;
    bool allKnown = true;
    double cost = 0;
    for (const auto& [model, t] : a.Models) {
      ModelAcc& m = acc.models[model];
      auto r = a.ModelResp.find(model);
      if (r != a.ModelResp.end()) m.responses = satAdd(m.responses, r->second);
      if (a.Local) m.local = true;
      auto c = prices.cost(a.Provider, model, t, a.Local);
      if (c.known) cost += c.usd;
      else allKnown = false;
      sum.add(t);
    }
    sessionRows.push_back({&a, sum, a.CostKnown && allKnown, cost, a.Last.isZero(),
                           a.Last.isZero() ? 0 : util::unixSeconds(a.Last.wall()), sessionRows.size()});

    for (const auto& [day, models] : a.Daily) {
      auto memo = dayInWindow.find(day);
      bool in = memo != dayInWindow.end() ? memo->second : (dayInWindow[day] = inWindow(day));
      if (!in) continue;
      DayAcc& d = acc.days[day];
      for (const auto& [model, t] : models) {
        ModelAcc& m = acc.models[model];
        m.inWindow = true;
        m.window.add(t);
        d.tokens = satAdd(d.tokens, headlineTokens(a.Provider, t));
        auto c = prices.cost(a.Provider, model, t, a.Local);
        if (c.known) d.cost += c.usd;
        else d.unknown = true;
      }
    }
  }

  const std::map<std::string, quotaOut> quotas = loadQuotas();
  ordered_json& totals = doc["totals"];
  int64_t totalTokens = 0, totalResponses = 0;
  double totalCost = 0;
  std::vector<std::string> unknownCost;
  for (const auto& [id, acc] : provs) {
    Presentation p = present(id);
    ordered_json row = providerRow(id, p.displayName, p.color);
    ordered_json models = ordered_json::array();
    std::string billing;
    int64_t tokens = 0;
    bool allPriced = true, anyPriced = false;
    double cost = 0;
    for (const auto& [name, m] : acc.models) {
      if (!m.inWindow) continue;
      ordered_json mr;
      mr["model"] = name;
      std::string key = pricing.priceKey(name);
      if (!key.empty()) {
        mr["priceModel"] = key;
        if (billing.empty()) billing = pricing.models.at(key).Billing;
      }
      auto c = prices.cost(id, name, m.window, m.local);
      mr["responses"] = m.responses;
      mr["tokens"] = tokJSON(m.window);
      mr["listCostUsd"] = costJSON(c.known, c.usd);
      mr["costKnown"] = c.known;
      if (m.local) mr["local"] = true;
      models.push_back(std::move(mr));
      tokens = satAdd(tokens, headlineTokens(id, m.window));
      if (c.known) {
        anyPriced = true;
        cost += c.usd;
      } else {
        allPriced = false;
      }
    }
    if (!billing.empty()) {
      // "billing" sits after the display name.
      ordered_json r2;
      for (auto it = row.begin(); it != row.end(); ++it) {
        r2[it.key()] = *it;
        if (it.key() == "displayName") r2["billing"] = billing;
      }
      row = std::move(r2);
    }
    row["sessions"] = acc.sessions;
    row["tokens"] = tokens;
    row["listCostUsd"] = costJSON(anyPriced, cost);
    row["costKnown"] = allPriced;
    if (!allPriced) {
      row["costNote"] = id == "gemini" ? "prompt/total tokens not reliably local; cost unknown"
                        : anyPriced    ? "partial \u2014 excludes sessions with no priced model"
                                       : "no priced tokens available; cost unknown";
      unknownCost.push_back(id);
    }
    row["models"] = std::move(models);
    if (auto q = quotas.find(id); q != quotas.end()) row["rateLimits"] = quotaOutJSON(q->second);
    doc["providers"].push_back(std::move(row));
    totalTokens = satAdd(totalTokens, tokens);
    totalResponses = satAdd(totalResponses, acc.responses);
    if (anyPriced) totalCost += cost;
  }
  for (const auto& [id, q] : quotas) {
    if (provs.count(id)) continue;
    Presentation p = present(id);
    ordered_json row = providerRow(id, q.DisplayName.empty() ? p.displayName : q.DisplayName, p.color);
    row["sessions"] = 0;
    row["tokens"] = 0;
    row["listCostUsd"] = nullptr;
    row["costKnown"] = false;
    row["models"] = ordered_json::array();
    row["rateLimits"] = quotaOutJSON(q);
    doc["providers"].push_back(std::move(row));
  }
  totals["tokensHeadline"] = totalTokens;
  totals["responses"] = totalResponses;
  totals["listCostUsd"] = totalCost;
  mergeHermesUsage(doc, quotas, days, now);

  totals["sessions"] = considered;
  doc["sessionsTotal"] = considered;
  totals["costReliable"] = unknownCost.empty();
  totals["providersWithUnknownCost"] = unknownCost.empty() ? ordered_json(nullptr) : ordered_json(unknownCost);
  // A sum that left unpriced tokens out says so, as every other cost does:
  // any row with tokens whose cost is not known (the Hermes rows included)
  // makes the grand total a lower bound.
  bool totalKnown = true;
  for (const auto& row : doc["providers"])
    if (row["tokens"].get<int64_t>() > 0 && !row["costKnown"].get<bool>()) totalKnown = false;
  totals["costKnown"] = totalKnown;

  // The 300 newest rows, in their order.
  const size_t shown = std::min<size_t>(sessionRows.size(), 300);
  std::partial_sort(sessionRows.begin(), sessionRows.begin() + shown, sessionRows.end());
  sessionRows.resize(shown);
  for (const auto& s : sessionRows) doc["sessions"].push_back(sessionJSON(s));

  for (int n = days - 1; n >= 0; --n) {
    std::string date = util::utcDay(now - std::chrono::hours(24) * n);
    ordered_json byProvider = ordered_json::object();
    int64_t dayTokens = 0;
    double dayCost = 0;
    bool dayKnown = true;
    for (const auto& [id, acc] : provs) {
      auto d = acc.days.find(date);
      if (d == acc.days.end()) continue;
      byProvider[id] =
          ordered_json{{"tokens", d->second.tokens}, {"listCostUsd", costJSON(!d->second.unknown, d->second.cost)}};
      dayTokens = satAdd(dayTokens, d->second.tokens);
      if (!d->second.unknown) dayCost += d->second.cost;
      else dayKnown = false;
    }
    ordered_json e;
    e["date"] = date;
    e["byProvider"] = std::move(byProvider);
    e["totalTokens"] = dayTokens;
    e["totalListCostUsd"] = dayCost;
    // The day's sum is of the priced providers only; false says that
    // unpriced tokens of that day are not in it (not that they cost $0).
    e["costKnown"] = dayKnown;
    doc["daily"].push_back(std::move(e));
  }
  doc["dataRange"] = ordered_json{{"first", tstr(first)}, {"last", tstr(last)}};
  if (anyClaude)
    doc["warnings"].push_back("Claude $ is a list-price equivalent (Pro/Max subscription), not actual billed spend.");
  if (std::find(unknownCost.begin(), unknownCost.end(), "gemini") != unknownCost.end())
    doc["warnings"].push_back(
        "Gemini prompt/total tokens are context snapshots, not additive \u2014 cost shown as unknown.");
  return doc;
}

ordered_json scanUsage(int days, std::string_view provider) {
  UsageState& s = usageState();
  pricingTable pricing;
  {
    // Brought up to date while the saved cache may still be being read.
    std::lock_guard lk(s.mu);
    loadPricingCached(s.pricing);
    pricing = s.pricing.table;
  }
  seedUsageCache();
  std::shared_ptr<const AggMap> cache;
  bool refresh;
  {
    std::lock_guard lk(s.mu);
    if (s.ready && s.cache) {
      refresh = claimUsageRebuildLocked(s, false);
      cache = s.cache;
    } else {
      refresh = claimUsageRebuildLocked(s, true);
    }
  }
  // A due refresh starts once this answer is built, on every way out: its
  // walk of the transcript folders takes several threads, and the answer
  // (from the cache at hand either way) need not share the processors
  // with it.
  struct Refresh {
    bool due;
    ~Refresh() {
      if (due) launchUsageRebuild();
    }
  } startAfter{refresh};
  // Published maps are never changed, so the document is built from this
  // snapshot without the lock and concurrent requests do not queue.
  return buildUsageDoc(days, provider, !cache, cache.get(), pricing, util::now());
}

void handleUsage(net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "GET")) return;
  int days = clampDays(r.query("days"), 30, 1, 365);
  std::string provider(util::trimSpace(r.query("provider")));
  net::writeJSON(w, scanUsage(days, provider));
}

}  // namespace usage
