/*
 * Builds the dashboard document by joining three sources: the notifier's events, the session
 * manager's list and the CLI state read from files. Events are first grouped by session, then each
 * listed session folds its group into one row. Within a group later events override earlier ones,
 * so the order of the notifier's list decides the state shown. The two handlers only supply the
 * notifier and the CLI state.
 */
#include "notify/cockpit.hpp"

#include <map>
#include <vector>

#include "harness/run_text.hpp"
#include "harness/runtime_model.hpp"
#include "net/reply.hpp"
#include "notify/notifier.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "util/json.hpp"
#include "util/timefmt.hpp"

namespace notify {

ordered_json cockpitDocument(notifier& n, session::Manager& m, const CLIStateMap& cli) {
  std::map<std::string, std::vector<Event>> bySession;
  // Stays null until the first event without a session turns it into an array, so an empty array
  // is not sent.
  ordered_json global = nullptr;
  for (auto& e : n.list()) {
    if (e.Session.empty()) {
      if (global.is_null()) global = ordered_json::array();
      global.push_back(eventJSON(e));
    } else {
      // The key is read before push_back moves the event's strings away; `e` must not be used
      // after this.
      bySession[e.Session].push_back(std::move(e));
    }
  }

  ordered_json rows = ordered_json::array();
  for (const auto& s : m.List()) {
    util::WallTime lastOutput;
    bool closed, archived;
    std::string harness, provider, effort, title;
    {
      // Status and record are copied out in this block, so the snapshots are gone before the
      // events are folded.
      const session::SessionStatus st = s->status();
      lastOutput = st.lastOutput;
      closed = st.closed;
      archived = st.archived;
      session::RunInfo rec = s->record().get();
      harness = std::move(rec.harnessId);
      provider = std::move(rec.provider);
      effort = std::move(rec.effort);
      title = std::move(rec.title);
    }
    std::string state = "idle", lastSummary, finishedAt;
    bool justDone = false;
    int pending = 0;
    ordered_json approvals = ordered_json::array();
    // Indexing gives a session without events an empty list, and it keeps the defaults. A "done"
    // state followed by an approval ends as "waiting_approval" with justDone false.
    for (const auto& e : bySession[s->ID]) {
      if (!e.State.empty()) {
        state = e.State;
        justDone = e.State == "done";
      }
      if (e.Type == "approval") {
        pending += 1;
        state = "waiting_approval";
        justDone = false;
      } else if (e.Type == "done") {
        finishedAt = e.Created;
        if (!e.Summary.empty()) lastSummary = e.Summary;
        justDone = true;
      } else if (e.Type == "reply") {
        if (!e.Summary.empty()) lastSummary = e.Summary;
        justDone = true;
      }
      // Takes every event of the session, not just approvals; `pending` alone counts those of type
      // "approval".
      approvals.push_back(eventJSON(e));
    }
    // Applied after the loop so that closing overrides whatever state the events left; the pending
    // count is kept.
    if (closed) {
      state = "closed";
      justDone = false;
    }
    int64_t ctxPct = 0;
    std::string cliEffort;
    if (auto it = cli.find(s->ID); it != cli.end()) {
      ctxPct = it->second.ContextPct;
      cliEffort = it->second.Effort;
    }
    // For Codex runs without an effort in the CLI state, the session's own record comes next and
    // the Codex configuration last.
    if (cliEffort.empty() && harness::isCodexRun(harness, provider)) {
      cliEffort = effort;
      if (cliEffort.empty()) cliEffort = harness::codexConfigEffort();
    }

    ordered_json row;
    row["id"] = s->ID;
    row["shell"] = s->Shell;
    row["title"] = title;
    row["state"] = state;
    row["closed"] = closed;
    row["archived"] = archived;
    row["pending_approvals"] = pending;
    // A zero time means no output yet, so the key is left out. Like the other conditional keys
    // below, readers must accept its absence.
    if (lastOutput != util::WallTime{}) row["last_activity"] = util::rfc3339(lastOutput);
    if (!approvals.empty()) row["approvals"] = std::move(approvals);
    if (!lastSummary.empty()) row["last_summary"] = lastSummary;
    row["just_done"] = justDone;
    if (!finishedAt.empty()) row["finished_at"] = finishedAt;
    if (ctxPct != 0) row["context_pct"] = ctxPct;
    if (!cliEffort.empty()) row["effort"] = cliEffort;
    rows.push_back(std::move(row));
  }
  ordered_json doc;
  doc["global"] = std::move(global);
  doc["sessions"] = std::move(rows);
  return doc;
}

void serveCockpit(notifier& n, session::Manager& m, net::ResponseWriter& w, net::Request&) {
  // The shared pointer keeps this map alive while the document is built, even if the cache
  // replaces it meanwhile.
  auto cli = loadSessionCLIState();
  net::writeJSON(w, cockpitDocument(n, m, *cli));
}

void handleCockpit(session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  serveCockpit(processNotifier(), m, w, r);
}

}  // namespace notify
