/*
 * Derives a client's view of terminal sessions each time it is asked for. agentRuns takes one
 * event snapshot and hands it to agentRunFromSession for each session, which copies the session's
 * fields, picks a state from the turn state, lets the events override it and then lets the closed
 * and archived flags override those. enrichAgentRunContract has to come last, because it works out
 * the phase from the state, completion and approval fields set before it. The JSON functions only
 * write the result out.
 */
#include "runs/agent_run.hpp"

#include <algorithm>

#include "harness/harness.hpp"
#include "harness/run_text.hpp"
#include "harness/runtime_model.hpp"
#include "notify/event_routes.hpp"
#include "notify/notifier.hpp"
#include "runs/run_seeding.hpp"
#include "session/control_frames.hpp"
#include "session/manager.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace runs {
namespace {

bool has(std::string_view s, std::string_view n) { return s.find(n) != std::string_view::npos; }

// Leaves the key out for an empty text, so a reader of the JSON must take a missing key as empty.
void putText(ordered_json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

}  // namespace

ordered_json agentRunNodeJSON(const AgentRunNode& n) {
  ordered_json o;
  o["agent"] = n.Agent;
  putText(o, "state", n.State);
  putText(o, "summary", n.Summary);
  if (n.Depth != 0) o["depth"] = n.Depth;
  putText(o, "created", n.Created);
  return o;
}

ordered_json agentRunJSON(const AgentRun& r) {
  ordered_json o;
  o["id"] = r.ID;
  o["title"] = r.Title;
  putText(o, "task", r.Task);
  o["shell"] = r.Shell;
  putText(o, "workspace", r.Workspace);
  putText(o, "command", r.Command);
  putText(o, "provider", r.Provider);
  putText(o, "harness_id", r.HarnessID);
  putText(o, "model", r.Model);
  putText(o, "parent_run_id", r.ParentRunID);
  putText(o, "role", r.Role);
  o["state"] = r.State;
  putText(o, "turn_state", r.TurnState);
  if (r.TurnRevision) o["turn_revision"] = r.TurnRevision;
  if (r.RuntimeRevision) o["runtime_revision"] = r.RuntimeRevision;
  putText(o, "runtime_epoch", r.RuntimeEpoch);
  putText(o, "last_activity", r.LastActivity);
  putText(o, "summary", r.Summary);
  o["pending_approvals"] = r.PendingApprovals;
  o["needs_action"] = r.NeedsAction;
  o["closed"] = r.Closed;
  o["archived"] = r.Archived;
  o["just_done"] = r.JustDone;
  putText(o, "finished_at", r.FinishedAt);
  putText(o, "exit_reason", r.ExitReason);
  putText(o, "exit_detail", r.ExitDetail);
  // Zero is not written, so a missing exit_code must be read as 0.
  if (r.ExitCode) o["exit_code"] = r.ExitCode;
  putText(o, "contract_version", r.ContractVersion);
  putText(o, "phase", r.Phase);
  putText(o, "task_state", r.TaskState);
  if (r.TaskAccepted) o["task_accepted"] = true;
  putText(o, "task_blocked_by", r.TaskBlockedBy);
  putText(o, "completion_source", r.CompletionSource);
  putText(o, "completion_confidence", r.CompletionConfidence);
  if (r.ContextPct) o["context_pct"] = r.ContextPct;
  putText(o, "context_updated_at", r.ContextUpdatedAt);
  putText(o, "effort", r.Effort);
  if (r.Latency) o["latency"] = session::latencyJSON(*r.Latency);
  if (!r.Children.empty()) {
    ordered_json kids = ordered_json::array();
    for (const auto& n : r.Children) kids.push_back(agentRunNodeJSON(n));
    o["children"] = std::move(kids);
  }
  return o;
}

std::string staleRunningFallback(std::string_view turnState, bool closed, bool archived, util::WallTime lastOutput,
                                 util::WallTime now) {
  // A zero last output time means none is known; without that test its age would look huge and the
  // turn would be called idle. At exactly 90 s the state is still "running", just past it "idle".
  if (turnState == "running" && !closed && !archived && lastOutput != util::WallTime{} &&
      now - lastOutput > std::chrono::seconds(90))
    return "idle";
  return std::string(turnState);
}

std::string inferHarnessID(std::string_view provider, std::string_view run, std::string_view title,
                           std::string_view shell) {
  // Joining the four texts with blanks keeps them apart as words, which the "pi" test relies on.
  // The first match wins, so the order of the tests matters: provider "openai" with the command
  // "opencode" gives "opencode".
  std::string t = util::toLower(std::string(provider) + " " + std::string(run) + " " + std::string(title) + " " +
                                std::string(shell));
  if (has(t, "openclaw")) return "openclaw";
  if (has(t, "droid")) return "droid";
  // Matched as a whole word only, since the two letters also occur inside words such as "pipeline"
  // or "api".
  if (t == "pi" || has(t, " pi ") || t.starts_with("pi ") || t.ends_with(" pi")) return "pi";
  if (has(t, "hermes")) return "hermes";
  if (has(t, "opencode")) return "opencode";
  if (has(t, "cursor")) return "cursor-agent";
  if (has(t, "grok")) return "grok";
  if (has(t, "claude")) return "claude-code";
  if (has(t, "codex") || has(t, "openai")) return "codex";
  // Has to be tested before "gemini", which would match these texts too.
  if (has(t, "gemini-live") || has(t, "gemini live")) return "gemini-live";
  if (has(t, "gemini")) return "gemini";
  if (has(t, "ollama") || has(t, "local")) return "ollama";
  if (has(t, "powershell") || has(t, "pwsh")) return "powershell";
  if (has(t, "wsl") || has(t, "bash")) return "wsl-bash";
  return "";
}

// Merges the events of each sub-agent into one node, field by field. An empty state or summary
// keeps the earlier value: "running" with a summary, followed by "done" without one, ends as
// "done" with the first summary. Events that name no agent share the node "subagent".
std::vector<AgentRunNode> subagentNodes(std::string_view parent, const std::vector<notify::Event>& events) {
  std::vector<AgentRunNode> nodes;
  for (const auto& e : events) {
    if (e.Parent != parent) continue;
    std::string name = e.Agent.empty() ? "subagent" : e.Agent;
    auto it = std::find_if(nodes.begin(), nodes.end(), [&](const AgentRunNode& n) { return n.Agent == name; });
    if (it == nodes.end()) {
      nodes.push_back(AgentRunNode{name, "", "", 0, ""});
      it = nodes.end() - 1;
    }
    if (!e.State.empty()) it->State = e.State;
    if (!e.Summary.empty()) it->Summary = e.Summary;
    if (e.Depth > 0) it->Depth = e.Depth;
    // Overwritten by each event, so it ends up as the time of the sub-agent's last event in the
    // list, not its first.
    it->Created = e.Created;
  }
  return nodes;
}

AgentRun agentRunFromSession(session::Session& s, const std::vector<notify::Event>& events) {
  AgentRun r;
  util::WallTime lastOutput;
  std::string provider, harnessID, effort;
  {
    const session::SessionStatus st = s.status();
    // This is a local copy, so its strings can be moved out without touching the session's stored
    // record.
    session::RunInfo rec = s.record().get();
    r.ID = s.ID;
    r.Shell = s.Shell;
    r.Title = std::move(rec.title);
    r.Workspace = std::move(rec.workspace);
    r.Command = std::move(rec.run);
    lastOutput = st.lastOutput;
    r.Closed = st.closed;
    r.Archived = st.archived;
    r.ExitReason = std::move(rec.exitReason);
    r.ExitDetail = std::move(rec.exitDetail);
    r.ExitCode = rec.exitCode;
    provider = std::move(rec.provider);
    harnessID = std::move(rec.harnessId);
    r.Model = std::move(rec.model);
    effort = std::move(rec.effort);
    r.Role = std::move(rec.role);
    r.ParentRunID = std::move(rec.parentRunId);
    r.TurnState = st.turnState;
    r.TurnRevision = st.turnRev;
    r.RuntimeRevision = rec.runtimeRev;
    if (auto latest = s.submits().latestLatency()) r.Latency = std::move(*latest);
  }
  // Three sources in falling order of trust: the harness id, the stored provider, then a guess
  // from the texts. Each is asked only when the one before gave nothing.
  r.Provider = harness::providerForHarnessID(harnessID);
  if (r.Provider.empty()) r.Provider = provider;
  if (r.Provider.empty()) r.Provider = harness::providerFromText(r.Command + " " + r.Title + " " + r.Shell);
  // The stored provider, not the one guessed from the text above: the words
  // that only hint at a provider ("gpt", "llama", "zsh") must not name a
  // harness through it.
  r.HarnessID = harnessID.empty() ? inferHarnessID(provider, r.Command, r.Title, r.Shell) : harnessID;

  util::WallTime now = util::now();
  const std::string& ts = r.TurnState;
  if (ts == "done" || ts == "idle" || ts == "error" || ts == "waiting") {
    r.State = ts;
  } else if (ts == "running") {
    r.State = staleRunningFallback(ts, r.Closed, r.Archived, lastOutput, now);
  } else {
    // With an empty or unknown turn state only the output can tell: last output 299 s ago reads as
    // running, 300 s ago as idle.
    bool quiet =
        r.Closed || r.Archived || lastOutput == util::WallTime{} || now - lastOutput >= std::chrono::seconds(300);
    r.State = quiet ? "idle" : "running";
  }

  for (const auto& e : events) {
    if (e.Session != r.ID) continue;
    // Events are applied in list order, so the last unresolved one that carries a state decides.
    // It replaces what the turn state gave above, whatever the event's type.
    if (!e.State.empty() && !e.Resolved) r.State = e.State;
    if (e.Type == "done") {
      if (!e.Summary.empty()) r.Summary = e.Summary;
      r.FinishedAt = e.Created;
      // A resolved done event still supplies the summary and finish time, but no longer marks the
      // run as just done.
      if (!e.Resolved) {
        r.JustDone = true;
        r.JustDoneAt = e.Created;
      }
    } else if (e.Type == "reply") {
      if (!e.Summary.empty()) r.Summary = e.Summary;
      if (!e.Resolved) {
        r.JustDone = true;
        r.JustDoneAt = e.Created;
      }
    } else if (e.Type == "status") {
      if (!e.Summary.empty()) r.Summary = e.Summary;
    } else if (e.Type == "approval" && !e.Resolved) {
      // Only approvals are counted here; a question below sets NeedsAction and leaves the count
      // alone. NeedsAction is not cleared by a later done event in the list, so such a run still
      // gets the phase "waiting_approval".
      r.PendingApprovals += 1;
      r.NeedsAction = true;
      r.State = "waiting_approval";
      r.JustDone = false;
    } else if (e.Type == "question" && !e.Resolved) {
      if (!e.Summary.empty()) r.Summary = e.Summary;
      r.NeedsAction = true;
      r.State = "waiting_approval";
      r.JustDone = false;
    }
  }
  // Comes after the events so that none of them can make a closed session look alive. Archived is
  // set last and therefore wins when both flags are set.
  if (r.Closed) {
    r.State = "closed";
    r.JustDone = false;
  }
  if (r.Archived) r.State = "archived";

  if (lastOutput != util::WallTime{}) r.LastActivity = util::rfc3339(lastOutput);
  r.RuntimeEpoch = session::runtimeEpoch();
  r.Children = subagentNodes(r.ID, events);

  if (auto states = notify::loadSessionCLIState()) {
    if (auto it = states->find(r.ID); it != states->end()) {
      r.ContextPct = it->second.ContextPct;
      r.ContextUpdatedAt = it->second.UpdatedAt;
      r.Effort = it->second.Effort;
    }
  }
  // The effort recorded with the session wins over the one from the CLI state, and the Codex
  // configuration is asked only when both are empty.
  if (!effort.empty()) r.Effort = effort;
  if (r.Effort.empty() && harness::isCodexRun(r.HarnessID, r.Provider)) r.Effort = harness::codexConfigEffort();

  enrichAgentRunContract(s, r);
  return r;
}

// Expects State, JustDone, JustDoneAt, FinishedAt, HarnessID and the approval fields to be filled
// in already. Calling it earlier would derive the phase from defaults.
void enrichAgentRunContract(session::Session& s, AgentRun& r) {
  std::string taskState, source, prompt;
  util::WallTime submittedAt;
  {
    session::RunInfo rec = s.record().get();
    taskState = std::move(rec.taskState);
    source = std::move(rec.taskSubmitSource);
    submittedAt = rec.taskSubmittedAt;
    prompt = std::move(rec.taskPrompt);
  }
  // A task that was never typed (a start-up screen, a harness that is gone)
  // stays in the view with what stopped it, so it can be given again.
  if (taskState == "blocked") {
    r.Task = prompt;
    r.TaskBlockedBy = source;
  }
  // Only this local copy is narrowed to the current task; r.JustDone goes out as the events left
  // it.
  bool done = r.JustDone;
  if (submittedAt != util::WallTime{}) {
    // Event times carry whole seconds: an event in the submit's own second
    // belongs to this task. A done event counts even when resolved; a reply
    // seen while the harness was still starting is not this task's answer.
    auto subSec = std::chrono::floor<std::chrono::seconds>(submittedAt);
    // A submit at 12:00:05.700 is floored to 12:00:05, so an event stamped 12:00:05 still counts;
    // compared unfloored it would seem to come before the submit. A time that does not parse
    // counts as recent enough.
    auto since = [&](const std::string& at) {
      auto t = util::parseRFC3339(at);
      return !t || std::chrono::floor<std::chrono::seconds>(*t) >= subSec;
    };
    done = r.JustDone && since(r.JustDoneAt);
    // FinishedAt is set by done events only, so this admits a resolved one for which JustDone is
    // false. It also lets a task that finished before its session closed read as completed, not
    // stopped. Here a time that does not parse adds nothing.
    if (!r.FinishedAt.empty()) {
      if (auto fin = util::parseRFC3339(r.FinishedAt))
        done = done || std::chrono::floor<std::chrono::seconds>(*fin) >= subSec;
    }
  } else if (taskState == "blocked" || taskState == "launching" || taskState == "waiting_ready") {
    // A task not typed yet, or never (a shell left behind by a harness
    // that exited settles as any turn), is not done whatever the screen did.
    done = false;
  }
  r.ContractVersion = kRunContractVersion;
  r.TaskState = taskState;
  r.TaskAccepted = taskState == "submitted";
  // The first branch that holds names the phase, so the order is the precedence: an open approval
  // hides a finished task, and a finished task hides a closed or archived session.
  if (r.PendingApprovals > 0 || r.NeedsAction) {
    r.Phase = "waiting_approval";
  } else if (done) {
    // The same evidence is reported as exact for claude-code, but only as a candidate for other
    // harnesses, so clients can tell how far to rely on it.
    if (r.HarnessID == "claude-code") {
      r.Phase = "completed";
      r.CompletionSource = "done_hook";
      r.CompletionConfidence = "precise";
    } else {
      r.Phase = "completion_candidate";
      r.CompletionSource = "agent_event";
      r.CompletionConfidence = "heuristic";
    }
  } else if (r.Closed) {
    r.Phase = "stopped";
  } else if (r.Archived) {
    r.Phase = "archived";
  } else if (taskState == "blocked" && source == kHarnessExited) {
    // Nothing is left to approve: the harness the task was meant for is gone.
    r.Phase = "exited";
  } else if (taskState == "blocked") {
    // The task still waits on somebody although no approval event is open, as the first branch
    // would have caught one.
    r.Phase = "waiting_approval";
  } else if (r.State == "running") {
    r.Phase = "running";
  } else if (taskState == "submitted") {
    // Reached only when the state is not "running": a submitted task in an idle session with no
    // completion seen yet.
    r.Phase = "accepted";
  } else if (taskState == "waiting_ready" || taskState == "launching") {
    r.Phase = "starting";
  } else if (taskState == "ready") {
    r.Phase = "ready";
  } else {
    r.Phase = "created";
  }
  // The completion branches have already named their source; the seed's source fills in only for
  // an accepted task.
  if (r.CompletionSource.empty() && r.Phase == "accepted" && !source.empty()) r.CompletionSource = source;
}

std::vector<AgentRun> agentRuns(session::Manager& m) {
  // Taken once before the loop, so all runs in the list are judged against the same events even if
  // new ones arrive meanwhile.
  std::vector<notify::Event> events = notify::processNotifier().snapshot(true);
  std::vector<AgentRun> out;
  for (const auto& s : m.List()) out.push_back(agentRunFromSession(*s, events));
  // Stable, so titles that differ only in case, such as "Build" and "build", keep the order in
  // which the manager listed them.
  std::stable_sort(out.begin(), out.end(), [](const AgentRun& a, const AgentRun& b) {
    return util::toLower(a.Title) < util::toLower(b.Title);
  });
  return out;
}

}  // namespace runs
