/*
 * Adds up usage records, one add() for each, into sums per provider, model and day and one row per
 * session, and renders the rows as JSON. A row and the response counts cover a transcript's whole
 * life, while the model and day token sums take only days inside the window. finish() orders and
 * cuts the rows, so it runs after the last add() and before sessionsJSON(). The rows point at the
 * records instead of copying them.
 */
#include "usage/doc_sums.hpp"

#include <algorithm>

#include "usage/usage_doc.hpp"
#include "util/timefmt.hpp"

namespace usage {

using nlohmann::ordered_json;

ordered_json tokJSON(const tokAgg& t) {
  ordered_json j = ordered_json::object();
  JsonMembers m(j, 10);
  // Zero counts are left out, so a record without tokens gives {}.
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

util::WallTime midnightUTC(util::WallTime t) {
  int64_t s = util::unixSeconds(t);
  // The second modulo keeps the remainder in 0..86399 for times before 1970 too: s = -1 gives
  // 86399 and so -86400, the midnight before it.
  return util::fromUnixSeconds(s - ((s % 86400) + 86400) % 86400);
}

// The index settles ties, so no two rows compare equal and the unstable partial_sort in finish()
// gives one fixed order.
bool DocSums::SessionRow::operator<(const SessionRow& o) const {
  if (noLast != o.noLast) return o.noLast;
  if (lastSec != o.lastSec) return lastSec > o.lastSec;
  return index < o.index;
}

// The start is cut back to midnight, so with days = 30 the window holds the 30 UTC days before
// today and today itself.
DocSums::DocSums(int days, std::string_view filter, const pricingTable& pricing, util::WallTime now)
    : days(days),
      filter(filter),
      windowStartNs(util::unixNanos(midnightUTC(now - std::chrono::hours(24) * days))),
      pricing_(pricing) {}

// The memo keeps a view of `day`, not a copy, so the string has to outlive the sums, as the keys
// of a record's Daily do. A day that does not parse counts as outside.
bool DocSums::dayInWindow(const std::string& day) {
  auto memo = dayInWindow_.find(day);
  if (memo != dayInWindow_.end()) return memo->second;
  IsoTime t = parseISO(day + "T00:00:00Z");
  return dayInWindow_[day] = t.set && t.ns >= windowStartNs;
}

pricingTable::Cost DocSums::cost(std::string_view provider, std::string_view model, const tokAgg& t, bool local) {
  // These are priced without a table entry, so their model names are never looked up.
  if (provider == "gemini" || provider == "glm" || local) return pricingTable::costAt(provider, nullptr, t, local);
  auto it = prices_.find(model);
  if (it == prices_.end()) it = prices_.emplace(model, pricing_.priceOf(model)).first;
  return pricingTable::costAt(provider, it->second, t, local);
}

void DocSums::add(const fileAgg& a) {
  if (!filter.empty() && a.Provider != filter) return;
  ++considered;
  if (a.Provider == "claude") anyClaude = true;
  noteTime(first, last, a.First);
  noteTime(first, last, a.Last);
  ProvAcc& acc = provs[a.Provider];
  acc.sessions = satAdd(acc.sessions, 1);
  acc.responses = satAdd(acc.responses, a.Responses);

  tokAgg sum;
  bool allKnown = true;
  double total = 0;
  for (const auto& [model, t] : a.Models) {
    ModelAcc& m = acc.models[model];
    auto r = a.ModelResp.find(model);
    if (r != a.ModelResp.end()) m.responses = satAdd(m.responses, r->second);
    if (a.Local) m.local = true;
    auto c = cost(a.Provider, model, t, a.Local);
    if (c.known) total += c.usd;
    else allKnown = false;
    sum.add(t);
  }
  // One unpriced model makes the whole session's cost unknown, and costJSON then writes null
  // instead of the partial total. The size is read before the push, so it is the row's own index.
  sessionRows.push_back({&a, sum, a.CostKnown && allKnown, total, a.Last.isZero(),
                         a.Last.isZero() ? 0 : util::unixSeconds(a.Last.wall()), sessionRows.size()});

  for (const auto& [day, models] : a.Daily) {
    if (!dayInWindow(day)) continue;
    DayAcc& d = acc.days[day];
    for (const auto& [model, t] : models) {
      ModelAcc& m = acc.models[model];
      // The loop over a.Models makes an entry for models used at any time; this flag marks those
      // with use inside the window.
      m.inWindow = true;
      m.window.add(t);
      d.tokens = satAdd(d.tokens, headlineTokens(a.Provider, t));
      auto c = cost(a.Provider, model, t, a.Local);
      if (c.known) {
        d.cost += c.usd;
        d.priced = true;
      } else {
        // A day with one priced and one unpriced model ends with both flags set, and its cost
        // covers the priced one alone.
        d.unknown = true;
      }
    }
  }
}

void DocSums::finish() {
  const size_t shown = std::min<size_t>(sessionRows.size(), 300);
  // Of 1000 rows only the newest 300 are put in order; the rest stay unsorted and are dropped.
  std::partial_sort(sessionRows.begin(), sessionRows.begin() + shown, sessionRows.end());
  sessionRows.resize(shown);
}

namespace {

ordered_json sessionJSON(const DocSums::SessionRow& s) {
  const fileAgg& a = *s.agg;
  ordered_json row = ordered_json::object();
  JsonMembers m(row, 17);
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
    JsonMembers sm(split, 2);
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

ordered_json DocSums::sessionsJSON() const {
  ordered_json rows = ordered_json::array();
  rows.get_ref<ordered_json::array_t&>().reserve(sessionRows.size());
  for (const auto& s : sessionRows) rows.push_back(sessionJSON(s));
  return rows;
}

}  // namespace usage
