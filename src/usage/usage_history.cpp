/*
 * Answers a request for one provider's quota history by streaming the snapshot ledger, keeping the
 * entries inside the asked span and deriving a burn rate from them. The newest kept entry decides
 * which rate-limit window is measured, and that same window is then looked up in the older
 * entries. The rate covers only the stretch since the percentage last fell, so a window reset
 * doesn't distort it. When too few readings remain, the document goes out early with a null rate
 * and no window.
 */
#include "usage/usage_history.hpp"

#include <cmath>
#include <deque>
#include <vector>

#include "net/reply.hpp"
#include "usage/iso_time.hpp"
#include "usage/quota.hpp"
#include "usage/usage_doc.hpp"
#include "util/json_read.hpp"
#include "util/ledger.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace usage {

using nlohmann::json;
using nlohmann::ordered_json;

std::string historyPickWindow(const json& snapshot) {
  auto q = quotaOutFromJSON(snapshot);
  if (!q) return "";
  // Names form the outer loop so that "5h" wins over "weekly" whatever order the snapshot lists
  // them in.
  for (const char* name : {"5h", "weekly"})
    for (const auto& w : q->Windows)
      if (w.Window == name && w.UsedPercentage) return name;
  for (const auto& w : q->Windows)
    if (w.UsedPercentage) return w.Window;
  return "";
}

std::optional<std::optional<double>> historyWindowPct(const json& snapshot, std::string_view window) {
  auto q = quotaOutFromJSON(snapshot);
  if (!q) return std::nullopt;
  for (const auto& w : q->Windows)
    if (w.Window == window) return w.UsedPercentage;
  return std::nullopt;
}

ordered_json buildUsageHistory(std::string_view provider, int hours, util::WallTime now) {
  ordered_json doc;
  doc["provider"] = provider;
  doc["hours"] = hours;
  doc["entries"] = ordered_json::array();
  doc["burn_pct_per_hour"] = nullptr;
  const int64_t since = util::unixNanos(now - std::chrono::hours(hours));

  struct Entry {
    ordered_json line;
    IsoTime ts;
  };
  std::deque<Entry> kept;
  util::scanLedgerLines(quotaHistoryPath(), [&](std::string_view l) {
    ordered_json e = util::jsonParseOrdered(l);
    if (!e.is_object()) return;
    auto p = e.find("provider");
    auto ts = e.find("ts");
    if (p == e.end() || !p->is_string() || p->get<std::string>() != provider) return;
    if (ts == e.end() || !ts->is_string()) return;
    IsoTime t = parseISO(ts->get<std::string>());
    if (!t.set || t.ns < since) return;
    kept.push_back({std::move(e), t});
    // Bounds memory on a long ledger: the last 500 matches in file order survive.
    if (kept.size() > 500) kept.pop_front();
  });
  for (const auto& e : kept) doc["entries"].push_back(e.line);
  if (kept.size() < 2) return doc;

  auto snapOf = [](const Entry& e) {
    auto it = e.line.find("snapshot");
    return it == e.line.end() ? json() : util::jsonParse(it->dump());
  };
  const std::string window = historyPickWindow(snapOf(kept.back()));
  if (window.empty()) return doc;
  struct Point {
    int64_t ns;
    double pct;
  };
  std::vector<Point> pts;
  for (const auto& e : kept) {
    auto pct = historyWindowPct(snapOf(e), window);
    // A missing or null percentage is skipped, since counting it as 0 would look like a reset.
    if (pct && *pct) pts.push_back({e.ts.ns, **pct});
  }
  if (pts.size() < 2) return doc;
  // Walks back until the earlier reading is higher: for 70, 90, 10, 25, 40 it stops at 10, because
  // 90 > 10. Equal readings stay in the stretch.
  size_t begin = pts.size() - 1;
  while (begin > 0 && !(pts[begin - 1].pct > pts[begin].pct)) --begin;
  if (pts.size() - begin < 2) return doc;
  const Point& a = pts[begin];
  const Point& b = pts.back();
  const double elapsedH = (double)(b.ns - a.ns) / 3.6e12;
  // Entries with equal or backward times would otherwise divide by zero or flip the sign.
  if (elapsedH <= 0) return doc;
  // From 10% to 40% in 1.5 hours gives 20 per hour, so the remaining 60% lasts 3 hours, or 10800
  // seconds.
  const double burn = (b.pct - a.pct) / elapsedH;
  // "window" goes before the entries, as the document lists it.
  ordered_json out;
  out["provider"] = doc["provider"];
  out["hours"] = doc["hours"];
  out["window"] = window;
  out["entries"] = std::move(doc["entries"]);
  out["burn_pct_per_hour"] = burn;
  if (burn > 0 && b.pct <= 100) {
    // In floating-point seconds: a tiny rate would overflow a nanosecond count.
    const double at = (double)b.ns / 1e9 + (100 - b.pct) / burn * 3600.0;
    // These bounds lie just inside what a signed 64-bit nanosecond count can hold, about 9.22e9
    // seconds.
    if (std::isfinite(at) && at > -9.2e9 && at < 9.2e9)
      out["projected_exhaust_ts"] = util::rfc3339(util::fromUnixSeconds((int64_t)std::floor(at)));
  }
  return out;
}

void handleUsageHistory(net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "GET")) return;
  std::string provider(util::trimSpace(r.query("provider")));
  if (provider.empty()) {
    net::httpError(w, "provider required", 400);
    return;
  }
  int hours = clampDays(r.query("hours"), 24, 1, 336);
  net::writeJSON(w, buildUsageHistory(provider, hours, util::now()));
}

}  // namespace usage
