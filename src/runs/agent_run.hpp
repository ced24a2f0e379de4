#pragma once
// A terminal session seen as an agent run: built on request from the
// session's fields, the notifier's events, the CLI state files and the task
// seed state, never stored. The contract fields tell a client how far a
// submitted task has got.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notify/event.hpp"
#include "session/latency.hpp"
#include "session/session.hpp"
#include "util/clock.hpp"
#include "util/json_fwd.hpp"

namespace session {
class Manager;
}

namespace runs {

inline constexpr const char* kRunContractVersion = "zembrak.run.v1";

struct AgentRunNode {
  std::string Agent;
  std::string State;
  std::string Summary;
  int Depth = 0;
  std::string Created;
};

struct AgentRun {
  std::string ID, Title, Task, Shell, Workspace, Command, Provider, HarnessID, Model, ParentRunID, Role;
  std::string State, TurnState;
  uint64_t TurnRevision = 0, RuntimeRevision = 0;
  std::string RuntimeEpoch, LastActivity, Summary;
  int PendingApprovals = 0;
  bool NeedsAction = false, Closed = false, Archived = false, JustDone = false;
  std::string FinishedAt, ExitReason, ExitDetail;
  std::string JustDoneAt;  // creation time of the event that made it just done (not in the JSON)
  int ExitCode = 0;
  std::string ContractVersion, Phase, TaskState;
  bool TaskAccepted = false;
  std::string TaskBlockedBy;  // why a blocked task was not typed (its seed source)
  std::string CompletionSource, CompletionConfidence;
  int64_t ContextPct = 0;
  std::string ContextUpdatedAt, Effort;
  std::optional<session::SessionLatency> Latency;
  std::vector<AgentRunNode> Children;
};

ordered_json agentRunJSON(const AgentRun& r);
ordered_json agentRunNodeJSON(const AgentRunNode& n);

// "running" becomes "idle" for a live session whose last output is more than
// 90 s old; everything else is returned unchanged.
std::string staleRunningFallback(std::string_view turnState, bool closed, bool archived, util::WallTime lastOutput,
                                 util::WallTime now);
std::string inferHarnessID(std::string_view provider, std::string_view run, std::string_view title,
                           std::string_view shell);

// The run of one session against a copy of the notifier's events (resolved
// ones included).
AgentRun agentRunFromSession(session::Session& s, const std::vector<notify::Event>& events);
void enrichAgentRunContract(session::Session& s, AgentRun& run);
// Every session's run against one snapshot, sorted by lower-cased title.
std::vector<AgentRun> agentRuns(session::Manager& m);
// The sub-agents that reported under `parent`, in order of first appearance.
std::vector<AgentRunNode> subagentNodes(std::string_view parent, const std::vector<notify::Event>& events);

}  // namespace runs
