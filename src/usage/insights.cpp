/*
 * Replays the run ledger into one record per run, estimates each run's tokens from cached
 * transcript aggregates, and derives advice cards from the result. Control starts in
 * handleUsageInsights and passes through buildUsageInsights, which takes the aggregates, builds
 * the runs, and hands the same list to three of the card functions; the burn-rate card reads usage
 * history instead. Shared usage state is touched directly only while the snapshot is taken under
 * its mutex. The card functions work on const input and return an empty list when their thresholds
 * are not met.
 */
#include "usage/insights.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "net/reply.hpp"
#include "session/run_ledger.hpp"
#include "usage/usage_cache.hpp"
#include "usage/usage_history.hpp"
#include "util/json_read.hpp"
#include "util/ledger.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace usage {

using nlohmann::json;
using nlohmann::ordered_json;

// Copies the shared pointers under the lock, so callers can read the aggregates after it is
// released, even if the cache drops an entry meanwhile. Without a cache the refresh is requested
// with the lock still held and this call returns an empty list.
std::vector<std::shared_ptr<const fileAgg>> usageAggsSnapshot() {
  seedUsageCache();
  UsageState& s = usageState();
  std::lock_guard lk(s.mu);
  std::vector<std::shared_ptr<const fileAgg>> out;
  if (!s.ready || !s.cache) {
    refreshUsageIfDueLocked(s, true);
    return out;
  }
  out.reserve(s.cache->size());
  for (const auto& [path, a] : *s.cache)
    if (a) out.push_back(a);
  return out;
}

// A blank path matches nothing, not even another blank one, so a run without a directory is not
// joined to an aggregate without one. Backslashes count as slashes.
bool samePath(std::string_view a, std::string_view b) {
  std::string_view ta = util::trimSpace(a), tb = util::trimSpace(b);
  if (ta.empty() || tb.empty()) return false;
  return util::cleanPath(util::replaceAll(ta, "\\", "/")) == util::cleanPath(util::replaceAll(tb, "\\", "/"));
}

// Returns 1 for the cheaper models, 2 for the stronger ones and 0 for unknown or blank names. The
// cheap list must be tested first: "gpt-5-mini" contains both "mini" and "gpt-5" and has to yield
// 1.
int insightModelTier(std::string_view model) {
  std::string m = util::toLower(util::trimSpace(model));
  if (m.empty()) return 0;
  for (const char* k : {"glm", "gemma", "qwen", "llama", "haiku", "flash", "gpt-oss", "mini", "lite"})
    if (m.find(k) != std::string::npos) return 1;
  for (const char* k : {"opus", "gpt-5", "sonnet", "fable", "pro"})
    if (m.find(k) != std::string::npos) return 2;
  return 0;
}

// 32-bit FNV-1a, printed as eight hex digits with leading zeros. The unsigned char matters: a
// sign-extended byte above 127 would flip the upper bits of the hash.
std::string insightPathHash8(std::string_view text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return util::sprintf("%08x", h);
}

// Looks for the exact transcript path first, then falls back to the aggregate of the same provider
// whose start lies nearest to the run's. Tokens are added to what the run already holds, so
// joining a run twice would count them twice.
void joinRunUsage(runAttribution& run, const std::vector<std::shared_ptr<const fileAgg>>& aggs, util::WallTime now) {
  run.Attribution = "none";
  std::string provider = run.HarnessID == "claude-code" ? "claude"
                         : run.HarnessID == "codex"     ? "codex"
                         : run.HarnessID == "gemini"    ? "gemini"
                                                        : "";
  if (provider.empty() || aggs.empty()) return;
  const fileAgg* taken = nullptr;
  if (!util::trimSpace(run.transcript).empty()) {
    for (const auto& a : aggs)
      if (a->Provider == provider && samePath(a->Path, run.transcript)) {
        taken = a.get();
        run.Attribution = "transcript";
        break;
      }
  }
  if (!taken) {
    // A run without an end is treated as lasting until now.
    const int64_t refEnd = run.end.set ? run.end.ns : util::unixNanos(now);
    double best = 0;
    for (const auto& ap : aggs) {
      const fileAgg& a = *ap;
      if (a.Provider != provider || a.First.isZero() || a.First.ns > refEnd) continue;
      const IsoTime& last = a.Last.isZero() ? a.First : a.Last;
      // With the check on First above, this keeps only aggregates whose time span overlaps the
      // run's.
      if (run.start.set && last.ns < run.start.ns) continue;
      // Gemini aggregates are matched by time alone; the others must also share the run's
      // directory.
      if (provider != "gemini" && !samePath(a.Cwd, run.cwd)) continue;
      // For a run starting at 10:00, a session begun at 10:02 beats one begun at 9:50. Without a
      // start the distance is taken from the epoch, so the earliest session wins; ties keep the
      // first one seen.
      double dist = std::fabs((double)a.First.ns - (double)(run.start.set ? run.start.ns : 0));
      if (!taken || dist < best) {
        taken = &a;
        best = dist;
      }
    }
    if (taken) run.Attribution = provider == "claude" ? "cwd-window" : "session-level";
  }
  if (!taken) return;
  // Sums the whole transcript over its models, not just the part inside the run's window.
  for (const auto& [m, t] : taken->Models) {
    run.EstTokensIn = satAdd(run.EstTokensIn, t.Input);
    run.EstTokensOut = satAdd(run.EstTokensOut, satAdd(t.Output, t.OutputGen));
  }
}

std::vector<runAttribution> buildRunAttribution(const std::vector<std::shared_ptr<const fileAgg>>& aggs,
                                                util::WallTime now) {
  std::vector<runAttribution> runs;
  // Holds positions, not pointers, because runs reallocates as it grows.
  std::unordered_map<std::string, size_t> index;
  util::scanLedgerLines(session::runLedgerPath(), [&](std::string_view l) {
    json e = util::jsonParse(l);
    if (!e.is_object()) return;
    // A missing member and one of the wrong type both read as the empty string.
    auto str = [&](const char* k) {
      auto it = e.find(k);
      return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string id = str("run_id");
    if (id.empty()) return;
    std::string event = str("event");
    auto it = index.find(id);
    if (it == index.end()) {
      // A run exists only from its start event; earlier events for its id are dropped.
      if (event != "start") return;
      runAttribution r;
      r.RunID = id;
      r.SessionID = str("session_id").empty() ? id : str("session_id");
      it = index.emplace(id, runs.size()).first;
      runs.push_back(std::move(r));
    }
    runAttribution& r = runs[it->second];
    IsoTime ts = parseISO(str("ts"));
    // A repeated start overwrites these fields but keeps the outcome, the end and the done flag.
    if (event == "start") {
      r.HarnessID = str("harness_id");
      r.Model = str("model");
      r.Role = str("role");
      r.cwd = str("cwd");
      r.parent = str("parent_run_id");
      r.transcript = str("transcript_path");
      r.start = ts;
      return;
    }
    if (event == "done") {
      r.done = true;
      r.Outcome = "done";
      if (ts.set) r.end = ts;
      if (std::string t = str("transcript_path"); !t.empty()) r.transcript = t;
    } else if (event == "close") {
      // Done outranks close in either order: a later close changes neither outcome nor end, while
      // a later done replaces both, the end only if its timestamp parses.
      if (!r.done) {
        if (std::string o = str("outcome"); !o.empty()) r.Outcome = o;
        if (ts.set) r.end = ts;
      }
    } else {
      return;
    }
    if (auto a = e.find("approval_count_window"); a != e.end() && a->is_number_integer())
      r.ApprovalCountWindow = std::max(r.ApprovalCountWindow, a->get<int64_t>());
  });
  // Trimming waits until the scan is over, since erasing from the front would shift the positions
  // held in index. Of 2300 runs the first 300 go.
  if (runs.size() > 2000) runs.erase(runs.begin(), runs.end() - 2000);
  for (auto& r : runs) {
    // 6e10 nanoseconds make a minute, so 90 seconds give 1.5. Open runs and runs ending before
    // their start keep 0.
    if (r.start.set && r.end.set && r.end.ns >= r.start.ns) r.DurationMin = (double)(r.end.ns - r.start.ns) / 6e10;
    joinRunUsage(r, aggs, now);
  }
  return runs;
}

namespace {

bool inWeek(const runAttribution& r, util::WallTime now) {
  return r.start.set && r.start.ns >= util::unixNanos(now - std::chrono::hours(24 * 7));
}

ordered_json card(const std::string& id, const char* kind, const std::string& title, const std::string& body) {
  ordered_json c;
  c["id"] = id;
  c["kind"] = kind;
  c["title"] = title;
  c["body"] = body;
  return c;
}

}  // namespace

std::vector<ordered_json> insightOpusWasteCards(const std::vector<runAttribution>& runs, util::WallTime now) {
  int opus = 0, mechanical = 0;
  for (const auto& r : runs) {
    if (!inWeek(r, now) || util::toLower(r.Model).find("opus") == std::string::npos) continue;
    ++opus;
    if (r.Outcome == "done" && r.ApprovalCountWindow == 0 && r.DurationMin < 5) ++mechanical;
  }
  // The share must exceed 30 percent strictly: 3 of 10 gives no card, 4 of 10 does, and so does 1
  // of 3.
  if (opus < 3 || !(mechanical > 0.3 * opus)) return {};
  ordered_json c = card("opus-waste", "opus-waste", "Opus runs look mechanical",
                        util::sprintf("%d of your %d opus runs look mechanical \u2014 a cheaper driver (glm-5.2 / "
                                      "gemma) could take these",
                                      mechanical, opus));
  ordered_json action;
  action["label"] = "Make glm-5.2 the plan-then-build driver default";
  action["type"] = "set_recipe_default";
  action["recipe_id"] = "plan-then-build";
  action["step_idx"] = 1;
  action["model"] = "glm-5.2";
  c["action"] = std::move(action);
  return {std::move(c)};
}

// Groups the week's runs by directory, ignoring case, and gives at most one card per directory.
// The groups point into runs, which must outlive them.
std::vector<ordered_json> insightRetryEscalateCards(const std::vector<runAttribution>& runs, util::WallTime now) {
  std::map<std::string, std::vector<const runAttribution*>> groups;
  for (const auto& r : runs)
    if (inWeek(r, now) && !r.cwd.empty())
      groups[util::toLower(util::cleanPath(util::replaceAll(r.cwd, "\\", "/")))].push_back(&r);
  std::vector<ordered_json> cards;
  for (auto& [key, group] : groups) {
    std::stable_sort(group.begin(), group.end(),
                     [](const runAttribution* a, const runAttribution* b) { return a->start.ns < b->start.ns; });
    bool found = false;
    for (const runAttribution* f : group) {
      // The cheap run must have ended without a done event; its end is needed to measure the gap.
      if (insightModelTier(f->Model) != 1 || f->done || (f->Outcome != "closed" && f->Outcome != "exited") ||
          !f->end.set)
        continue;
      for (const runAttribution* s : group) {
        if (insightModelTier(s->Model) != 2 || !s->start.set) continue;
        int64_t gap = s->start.ns - f->end.ns;
        // A stronger run starting 0 to just under 30 minutes after the end counts; one starting at
        // exactly 30 does not.
        if (gap < 0 || gap >= 30LL * 60 * 1'000'000'000) continue;
        // The hash covers the whole path, which tells apart directories sharing a base name.
        std::string id = "retry-escalate-" + util::toLower(util::portableBase(key)) + "-" + insightPathHash8(key);
        cards.push_back(
            card(id, "retry-escalate", "Cheap-model retry escalated in " + util::portableBase(f->cwd),
                 util::sprintf("a %s run %s and %s took over within %d min \u2014 this task class seems "
                               "to need the stronger model \u2014 consider planner recipe "
                               "(plan-then-build)",
                               f->Model.c_str(), f->Outcome.c_str(), s->Model.c_str(), (int)(gap / 60'000'000'000LL))));
        found = true;
        break;
      }
      if (found) break;
    }
  }
  return cards;
}

std::vector<ordered_json> insightBurnRateCards(const ordered_json& history) {
  auto w = history.find("window");
  auto b = history.find("burn_pct_per_hour");
  auto p = history.find("projected_exhaust_ts");
  // The type checks come before the reads they guard, as get would throw on a wrong type.
  if (w == history.end() || *w != "5h" || b == history.end() || !b->is_number() || !(b->get<double>() > 0) ||
      p == history.end() || !p->is_string())
    return {};
  IsoTime t = parseISO(p->get<std::string>());
  if (!t.set) return {};
  // Skips the ten date characters and the "T" to keep "hh:mm".
  std::string hm = util::rfc3339(t.wall()).substr(11, 5) + " UTC";
  return {card("burn-rate-claude", "burn-rate", "Claude 5h window burn rate",
               util::sprintf("claude 5h window empties ~%s at current pace (%.1f%%/h)", hm.c_str(), b->get<double>()))};
}

std::vector<ordered_json> insightFanoutYieldCards(const std::vector<runAttribution>& runs, util::WallTime now) {
  std::map<std::string, std::vector<const runAttribution*>> groups;
  for (const auto& r : runs)
    if (inWeek(r, now) && r.Role == "fanout" && !r.parent.empty()) groups[r.parent].push_back(&r);
  struct verdict {
    std::string parent;
    int done, total;
    int64_t newest;
  };
  std::vector<verdict> verdicts;
  for (const auto& [parent, group] : groups) {
    if (group.size() < 2) continue;
    bool open = false;
    int done = 0;
    int64_t newest = INT64_MIN;
    for (const auto* r : group) {
      // One run without an outcome holds back the verdict on its whole group.
      if (r->Outcome.empty()) open = true;
      if (r->Outcome == "done") ++done;
      newest = std::max(newest, r->start.ns);
    }
    if (open) continue;
    int total = (int)group.size();
    // Half or fewer done counts as low: 1 of 2 compares 100 with 100 and qualifies, 2 of 3
    // compares 200 with 150 and does not.
    if (done * 100 <= total * 50) verdicts.push_back({parent, done, total, newest});
  }
  // Newest group first; the parent id breaks ties so the order is repeatable.
  std::sort(verdicts.begin(), verdicts.end(), [](const verdict& a, const verdict& b) {
    return a.newest != b.newest ? a.newest > b.newest : a.parent < b.parent;
  });
  std::vector<ordered_json> cards;
  for (const auto& v : verdicts)
    cards.push_back(
        card("fanout-yield-" + v.parent, "fanout-yield", "Low fan-out yield",
             util::sprintf("fan-out yield %d/%d \u2014 consider single-harness for this task class", v.done, v.total)));
  return cards;
}

ordered_json buildUsageInsights(util::WallTime now) {
  std::vector<runAttribution> runs = buildRunAttribution(usageAggsSnapshot(), now);
  std::vector<ordered_json> cards;
  auto append = [&](std::vector<ordered_json> more) {
    for (auto& c : more) cards.push_back(std::move(c));
  };
  append(insightOpusWasteCards(runs, now));
  append(insightRetryEscalateCards(runs, now));
  append(insightBurnRateCards(buildUsageHistory("claude", 24, now)));
  append(insightFanoutYieldCards(runs, now));
  // The cut takes cards from the end, so the order of the calls above is their priority.
  if (cards.size() > 6) cards.resize(6);
  ordered_json doc;
  // Set explicitly so that no cards yields an empty array, not null.
  doc["cards"] = ordered_json::array();
  for (auto& c : cards) doc["cards"].push_back(std::move(c));
  doc["generated_at"] = util::rfc3339(now);
  return doc;
}

void handleUsageInsights(net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "GET")) return;
  net::writeJSON(w, buildUsageInsights(util::now()));
}

}  // namespace usage
