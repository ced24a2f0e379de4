/*
 * Turns a claimed fabric task into a harness session and closes the task when the harness reports
 * done. A research task is first rewritten as a harness payload, so both types end in
 * launchFabricHarnessPayload, which checks the input, builds the command, creates and keeps the
 * session, starts seeding and binds the task to the session ID. That binding is the way back:
 * fabricOnDone is given a session ID and looks the task up by it. handleFabricTaskLaunch claims
 * the task before launching and marks it "error" when the launch fails.
 */
#include "api/fabric/fabric_launch.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "api/fabric/fabric_auth.hpp"
#include "api/fabric/fabric_errors.hpp"
#include "api/sessions/sessions_routes.hpp"
#include "fabric/fabric_research.hpp"
#include "files/roots.hpp"
#include "harness/builtin_table.hpp"
#include "harness/model_flags.hpp"
#include "harness/registry.hpp"
#include "harness/skills.hpp"
#include "identity/audit.hpp"
#include "identity/stores.hpp"
#include "net/reply.hpp"
#include "notify/hook_endpoint.hpp"
#include "notify/notifier.hpp"
#include "runs/run_seeding.hpp"
#include "runs/task_text.hpp"
#include "session/manager.hpp"
#include "session/persist.hpp"
#include "session/run_ledger.hpp"
#include "session/session.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"

namespace api {

namespace {

constexpr size_t kTaskTextMax = 8192;
constexpr int16_t kCols = 120;
constexpr int16_t kRows = 30;

// The error_code overload makes a path that cannot be examined count as "not a directory" instead
// of throwing.
bool isDirectory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

util::Result<runs::AgentRun> launchFabricHarnessTask(session::Manager& m, fabric::fabricStoreT& store,
                                                     identity::AuditLog& audit, const fabric::fabricTask& task) {
  if (task.Type != "harness.run") return util::fail("not a harness task");
  auto payload = fabric::decodeHarnessPayload(task.Payload);
  if (!payload) return util::fail("invalid harness payload");
  return launchFabricHarnessPayload(m, store, audit, task, *payload);
}

util::Result<runs::AgentRun> launchFabricResearchTask(session::Manager& m, fabric::fabricStoreT& store,
                                                      identity::AuditLog& audit, const fabric::fabricTask& task) {
  if (task.Type != "research.bundle") return util::fail("not a research task");
  auto payload = fabric::decodeResearchPayload(task.Payload);
  if (!payload) return util::fail("invalid research payload");
  auto man = fabric::researchHarness();
  if (!man) return util::fail(man.error());
  // Workspace stays unset, so the shared launch skips its directory checks for research tasks.
  fabric::fabricHarnessPayload launch;
  launch.HarnessID = man->ID;
  launch.Model = man->DefaultModel;
  launch.Task = fabric::researchTaskPrompt(payload->SchemaVersion, payload->Query, payload->Sources, payload->MaxSteps);
  launch.Title = "Ustrel research - " + task.AppID;
  return launchFabricHarnessPayload(m, store, audit, task, launch);
}

// Everything that can be refused from the payload alone is refused before m.Create, so those
// failures leave no session to undo.
util::Result<runs::AgentRun> launchFabricHarnessPayload(session::Manager& m, fabric::fabricStoreT& store,
                                                        identity::AuditLog& audit, const fabric::fabricTask& task,
                                                        const fabric::fabricHarnessPayload& payload) {
  std::string harnessID(util::trimSpace(payload.HarnessID));
  std::string text(util::trimSpace(payload.Task));
  std::string model = harness::safeModelID(payload.Model);
  // The length is counted in bytes after trimming: 8192 bytes pass, 8193 are refused.
  if (harnessID.empty() || text.empty() || text.size() > kTaskTextMax)
    return util::fail("harness_id and bounded task are required");
  // The text is typed into a console, where a control character acts
  // before the shell's or the harness's own reading of the line.
  if (runs::holdsConsoleControl(text)) return util::fail("task text holds control characters");
  auto [man, found] = harness::findHarness(harnessID);
  if (!found) return util::fail("unknown harness");

  std::string workspace(util::trimSpace(payload.Workspace));
  if (!workspace.empty()) {
    auto [resolved, allowed] = files::diffDirAllowed(workspace);
    if (!allowed) return util::fail("workspace outside allowed roots");
    if (!isDirectory(resolved)) return util::fail("workspace is not a directory");
    // From here on the resolved path is used, so the session starts in the directory that was
    // checked and not in the spelling the app sent.
    workspace = resolved;
  }

  std::string command(util::trimSpace(man.templateOf("task")));
  if (command.empty()) command = harness::firstHarnessCommand(man);
  std::string shell(util::trimSpace(man.DefaultShell));
  if (shell.empty()) shell = "cmd";

  std::string typed;
  // The task text reaches the harness in one of three ways. With a submit part, the launch part
  // becomes the command and the filled-in submit part is typed: submit "{{task}}" and text "fix
  // tests" give typed "fix tests". With "{{task}}" inside the command itself, the text becomes an
  // argument there. With neither, the bare text is typed.
  auto [launch, submit] = harness::splitSubmitTemplate(command);
  if (!submit.empty()) {
    typed = std::string(util::trimSpace(util::replaceAll(submit, "{{task}}", text)));
    command = launch;
  } else if (command.find("{{task}}") != std::string::npos) {
    // Here the text becomes part of a shell command line, so it has to be quoted for the very
    // shell the session will run; the typed variants are not quoted.
    command = util::replaceAll(command, "{{task}}", runs::quoteTaskForShell(text, shell));
  } else {
    typed = text;
  }
  // Applied after the split, so the model flag lands on the launch command and not in the typed
  // text.
  command = harness::applyModelFlag(command, model, man);

  std::string title(util::trimSpace(payload.Title));
  if (title.empty()) title = man.Name + " - " + task.AppID;

  auto created = m.Create(shell, title, workspace, command, kCols, kRows, {});
  if (!created) return util::fail(created.error());
  session::SessionPtr s = *created;
  // Set before the session is kept and its ledger entry is taken, so both steps see the harness,
  // model, app and task.
  s->setIdentity(man.ID, model, "fabric:" + task.AppID, task.ID);
  // The error text is passed on unchanged because handleFabricTaskLaunch compares it with
  // kCannotKeepSessionText to choose its answer.
  if (auto kept = session::keepNewSession(m, s); !kept) return util::fail(kept.error());
  session::appendRunLedger(s->ledgerEntry("start"));
  if (!command.empty() || !typed.empty()) runs::startSeeding(m.loops(), s, command, "", typed, "");

  // Without the binding a "done" report could not find its task, so a session that cannot be bound
  // is removed again and the launch fails.
  if (auto bound = store.bindTaskRun(task.ID, s->ID); !bound) {
    m.Remove(s->ID);
    return util::fail(bound.error());
  }
  audit.record("fabric.harness.launch", task.ID + " " + s->ID, "");
  return runs::agentRunFromSession(*s, notify::processNotifier().snapshot(true));
}

void fabricOnDone(fabric::fabricStoreT& store, identity::AuditLog& audit, const std::string& sessionId,
                  const std::string& summary) {
  try {
    auto task = store.taskForRun(sessionId);
    if (!task) return;
    std::vector<std::string> cited;
    if (task->Type == "research.bundle") {
      // The summary is stored before the task is completed because the completion cites the
      // evidence ID. The key is derived from the task ID, so a repeated report for one task uses
      // the same key. If the write fails, the task is still completed, with nothing cited.
      auto ev = store.addEvidence(task->AppID, "auto-summary-" + task->ID, task->ID, "research.run_summary",
                                  util::jsonEncode(json{{"run_id", sessionId}, {"summary", summary}}));
      if (ev) cited.push_back(ev->evidence.ID);
    }
    auto done = store.completeTask(task->ID, "done", util::jsonEncode(json{{"summary", summary}}), cited);
    if (done) audit.record("fabric.task.auto_complete", task->ID + " " + sessionId, "");
  } catch (const std::exception& e) { util::logf("fabric task completion: %s", e.what()); }
}

void installFabricDoneHandler(std::function<fabric::fabricStorePtr()> store, identity::StoresPtr stores) {
  // The callback owns its copies of both arguments and asks for the store at each report; a report
  // that arrives while there is no store is dropped.
  notify::setHookDoneHandler(
      [store = std::move(store), stores = std::move(stores)](const std::string& sessionId, const std::string& summary) {
        if (auto s = store()) fabricOnDone(*s, *stores->audit, sessionId, summary);
      });
}

void handleFabricTaskLaunch(session::Manager& m, const fabric::fabricStorePtr& store, net::ResponseWriter& w,
                            net::Request& r) {
  if (!net::requireMethod(w, r, "POST")) return;
  if (!requireFabricAdmin(w, r)) return;
  std::string id(util::trimSpace(r.query("id")));
  // Claiming comes first, so a task that cannot be claimed is answered with 409 before a session
  // exists for it.
  auto task = store->claimTaskID(id);
  if (!task) {
    fabricStoreError(w, task.error(), 409);
    return;
  }
  // Starts out as a failure, so a claimed task of any other type falls into the error path below
  // and is completed as "error".
  util::Result<runs::AgentRun> run = util::fail("task type does not have a local executor");
  if (task->Type == "harness.run") run = launchFabricHarnessTask(m, *store, identity::auditOf(r), *task);
  else if (task->Type == "research.bundle") run = launchFabricResearchTask(m, *store, identity::auditOf(r), *task);
  if (!run) {
    // The task is already claimed at this point; completing it records the outcome instead of
    // leaving it claimed with no run. The stored error has server paths taken out.
    store->completeTask(id, "error", util::jsonEncode(json{{"error", withoutServerPaths(run.error())}}), {});
    if (run.error() == session::kCannotKeepSessionText) return writeCannotKeep(w);
    fabricStoreError(w, run.error(), 400);
    return;
  }
  ordered_json j = ordered_json::object();
  j["run"] = runs::agentRunJSON(*run);
  j["task_id"] = id;
  net::writeJSON(w, j);
}

}  // namespace api
