// The agent run HTTP routes.
#include "api/runs/agents_api.hpp"

#include <algorithm>
#include <optional>

#include "api/sessions/sessions_routes.hpp"
#include "harness/builtin_table.hpp"
#include "harness/health.hpp"
#include "harness/model_flags.hpp"
#include "harness/registry.hpp"
#include "identity/audit.hpp"
#include "identity/auth.hpp"
#include "identity/devices.hpp"
#include "identity/stores.hpp"
#include "net/reply.hpp"
#include "notify/notifier.hpp"
#include "runs/action_keys.hpp"
#include "runs/agent_events.hpp"
#include "runs/agent_run.hpp"
#include "runs/run_plan.hpp"
#include "runs/run_seeding.hpp"
#include "runs/task_envelope.hpp"
#include "session/launch_lines.hpp"
#include "session/manager.hpp"
#include "session/run_ledger.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace api {
namespace {

// 72 KiB for the whole JSON body of a run request, with the task, the envelope and the env values
// together.
constexpr size_t kRunBodyCap = 73728;
// 16 KiB, twice the paste limit, which leaves room for the JSON around the text. Text that needs
// many escapes can reach this cap before it reaches kPasteMaxBytes.
constexpr size_t kActionBodyCap = 16384;
// Counted in bytes, not characters, and used for both "paste" and "answer". Longer text is cut,
// not refused.
constexpr size_t kPasteMaxBytes = 8192;
constexpr int kPreviewLines = 24;
// Bounds the work of one batch preview, since each listed run renders its own preview text.
constexpr size_t kInspectMaxIDs = 64;

// A body decoded as one JSON object; empty (or null) is an empty object.
std::optional<json> objectBody(net::Request& r, size_t cap) {
  // An unreadable body, malformed JSON and a value that is no object all come back as nullopt, and
  // both callers answer 400. Blank text and a literal null give {}, while [1] is refused.
  auto body = r.readBody(cap);
  if (!body) return std::nullopt;
  if (util::trimSpace(*body).empty()) return json::object();
  auto v = util::jsonDecodeFirst(*body);
  if (!v) return std::nullopt;
  if (v->is_null()) return json::object();
  if (!v->is_object()) return std::nullopt;
  return std::move(*v);
}

// A missing key reads as "", so callers cannot tell it from an empty string that was sent.
std::string text(const json& o, std::string_view k) { return util::jstr(o, k).value_or(""); }

// A missing key gives 0. A value outside the 16-bit range throws instead of wrapping: 40000 would
// otherwise become -25536. Negative values within the range are let through.
int16_t int16Of(const json& o, std::string_view k) {
  auto v = util::jint(o, k);
  if (!v) return 0;
  if (*v < INT16_MIN || *v > INT16_MAX) throw util::JsonTypeError("out of range");
  return int16_t(*v);
}

// The request as decoded, before any check. createAgentRun() overwrites some of these fields when
// a task envelope is present, so later steps must read them from here and not from the JSON.
struct agentRunRequest {
  std::string HarnessID, Title, Workspace, Shell, Command, Task, TaskEnvelope, Model, Provider, Effort, Role,
      ParentRunID;
  int16_t Cols = 0, Rows = 0;
  std::map<std::string, std::string> Env;
  bool DryRun = false, Confirm = false, SetupAuth = false;
  // Only the number of entries is kept, which is enough to refuse a request that asks for more
  // than the one run.
  size_t FanOut = 0;
};

// Turns the body into an agentRunRequest, or nullopt if any field has the wrong shape. The
// conversion helpers report a bad value by throwing JsonTypeError; the catch at the end makes it
// the same nullopt, so the caller has one failure to handle.
std::optional<agentRunRequest> decodeRunRequest(net::Request& r) {
  auto obj = objectBody(r, kRunBodyCap);
  if (!obj) return std::nullopt;
  try {
    agentRunRequest q;
    const json& o = *obj;
    q.HarnessID = text(o, "harness_id");
    q.Title = text(o, "title");
    q.Workspace = text(o, "workspace");
    q.Shell = text(o, "shell");
    q.Command = text(o, "command");
    q.Task = text(o, "task");
    q.TaskEnvelope = text(o, "task_envelope");
    q.Model = text(o, "model");
    q.Provider = text(o, "provider");
    q.Effort = text(o, "effort");
    q.Role = text(o, "role");
    q.ParentRunID = text(o, "parent_run_id");
    q.Cols = int16Of(o, "cols");
    q.Rows = int16Of(o, "rows");
    q.DryRun = util::jbool(o, "dry_run").value_or(false);
    q.Confirm = util::jbool(o, "confirm").value_or(false);
    q.SetupAuth = util::jbool(o, "setup_auth").value_or(false);
    // A null "env" counts as absent. A single value that is not a string, as in {"A":1}, refuses
    // the whole request, so no variable is lost without notice.
    if (const json* e = util::jfield(o, "env"); e && !e->is_null()) {
      if (!e->is_object()) return std::nullopt;
      for (auto it = e->begin(); it != e->end(); ++it) {
        if (!it.value().is_string()) return std::nullopt;
        q.Env[it.key()] = it.value().get<std::string>();
      }
    }
    if (const json* f = util::jfield(o, "fan_out"); f && !f->is_null()) {
      if (!f->is_array()) return std::nullopt;
      // Null entries are accepted and still counted: [null, {}] gives a FanOut of 2.
      for (const auto& item : *f) {
        if (!item.is_object() && !item.is_null()) return std::nullopt;
        if (item.is_object()) {
          // The results are dropped on purpose. The two reads are there for their type check,
          // whose JsonTypeError ends in the catch below.
          text(item, "harness_id");
          text(item, "model");
        }
      }
      q.FanOut = f->size();
    }
    return q;
  } catch (const util::JsonTypeError&) { return std::nullopt; }
}

// The text of a 400 for the first "env" variable the tool is not given
// (another name, or a value that is empty, too long or holds a NUL); ""
// when every one is passed on.
std::string refusedEnv(const std::map<std::string, std::string>& env, const harness::HarnessAdapterManifest& man) {
  // With no variables sent there is nothing to refuse, and the filter is not run.
  if (env.empty()) return "";
  // The same filter with the same key rule is applied again when the session is created, so what
  // counts as kept here is what the session will be given. The two calls must stay alike.
  auto kept = harness::filterHarnessEnv(env, man, session::sessionEnvKeyAllowed);
  // Used for the wording of the refusal: the manifest's keys, trimmed, less those the session's
  // own key rule would not let through.
  std::vector<std::string> allowed;
  for (const auto& k : man.EnvKeys)
    if (session::sessionEnvKeyAllowed(util::trimSpace(k))) allowed.push_back(std::string(util::trimSpace(k)));
  const std::string tool = man.ID.empty() ? "a run without a harness" : man.ID;
  // The map is sorted by name, so the variable reported is the first in that order, not the first
  // in the request.
  for (const auto& [key, value] : env) {
    if (kept.contains(key)) continue;
    // The name is allowed and yet the filter dropped it, so the fault must lie in the value; the
    // message says so instead of listing names the client already used.
    if (std::find(allowed.begin(), allowed.end(), key) != allowed.end())
      return "env variable " + util::goQuote(key) + ": the value is empty, longer than 4096 bytes or holds a NUL";
    return "env variable " + util::goQuote(key) + " is not passed to " + tool + "; it takes " +
           (allowed.empty() ? std::string("none") : "only " + util::join(allowed, ", "));
  }
  return "";
}

// Answers 409 for a provider that cannot start a run yet. The "error" code in the body is for the
// client to act on and "message" is for people. Headers are set first, since they go out with
// writeHeader.
void writeGate(net::ResponseWriter& w, const ordered_json& body) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(409);
  w.write(util::jsonEncode(body));
  w.write("\n");
}

void createAgentRun(session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  // Tested before the body is read, so a full host answers 429 without decoding anything.
  if (m.List().size() >= size_t(session::kMaxSessions)) {
    net::httpError(w, "session limit reached", 429);
    return;
  }
  auto req = decodeRunRequest(r);
  if (!req) {
    net::httpError(w, "bad request", 400);
    return;
  }
  const std::string addr = identity::clientIP(r);
  const std::string token = identity::httpTokenFromRequest(r);
  bool fromEnvelope = false;
  // The envelope is checked against an owner derived from the caller's token and against the
  // current Unix time in seconds. One that fails ends the request with 403; it is not treated as
  // an ordinary run.
  if (!req->TaskEnvelope.empty()) {
    auto env = runs::verifyTrevaskTaskEnvelope(
        req->TaskEnvelope, runs::trevaskTaskOwner(token),
        std::chrono::duration_cast<std::chrono::seconds>(util::now().time_since_epoch()).count());
    if (!env) {
      net::httpError(w, "invalid Trevask task envelope", 403);
      return;
    }
    fromEnvelope = true;
    // From here the envelope's values stand in for the client's. Shell, Command, Env and FanOut
    // are emptied, so text sent beside the envelope does not mix with its task. Fields not
    // assigned here, such as Cols, Rows and ParentRunID, stay as the request gave them.
    req->HarnessID = env->HarnessID;
    req->Title = env->Title;
    req->Workspace = env->Workspace;
    req->Model = env->Model;
    req->Effort = env->Effort;
    req->Task = runs::taskWithTrevaskPolicy(*env);
    req->Shell.clear();
    req->Command.clear();
    req->Env.clear();
    req->FanOut = 0;
    req->Role = "trevask-voice";
    identity::auditOf(r).record("trevask.task.launch", env->HarnessID + " risk=" + env->Risk, addr);
  }
  // An empty "fan_out" list has size 0 and passes as an ordinary single run.
  if (req->FanOut > 0) {
    net::httpError(w, "fan-out is not available in this build", 400);
    return;
  }
  // A run reports the folder it was asked for: one that is not there is
  // refused, never silently swapped for another.
  if (std::string problem = session::workspaceProblem(req->Workspace); !problem.empty()) {
    net::httpError(w, problem, 400);
    return;
  }
  // Stays default-made when no harness_id was sent; the steps below then work with an empty ID,
  // which refusedEnv() words as "a run without a harness".
  harness::HarnessAdapterManifest man;
  if (!req->HarnessID.empty()) {
    auto [found, ok] = harness::findHarness(req->HarnessID);
    if (!ok) {
      net::httpError(w, "unknown harness", 400);
      return;
    }
    man = std::move(found);
  }
  // "env" carries only the tool's own key variables: any other is refused by
  // name rather than dropped unseen.
  if (auto refused = refusedEnv(req->Env, man); !refused.empty()) {
    net::httpError(w, refused, 400);
    return;
  }
  // The members are filled by position and nearly all are text, so two swapped arguments would
  // still compile. Keep this order in step with RunPlanInput.
  runs::RunPlanInput in{req->Shell, req->Title,    req->Command, req->Task,
                        req->Model, req->Provider, req->Effort,  fromEnvelope};
  runs::RunPlan plan = runs::planAgentRun(in, man);

  // "confirm" wins over "dry_run": with both set the run is started. The preview comes before the
  // provider checks, so it also answers for a tool that is not installed. It tells only whether a
  // task and an effort input exist, not their text.
  if (req->DryRun && !req->Confirm) {
    net::writeJSON(w, ordered_json{{"plan",
                                    {{"harness_id", man.ID},
                                     {"title", plan.Title},
                                     {"shell", plan.Shell},
                                     {"workspace", req->Workspace},
                                     {"command", plan.Command},
                                     {"task", !plan.Seed.empty()},
                                     {"model", harness::safeModelID(req->Model)},
                                     {"effort", plan.Effort},
                                     {"effort_input", !plan.EffortInput.empty()}}}});
    return;
  }

  // Only built-in harnesses that carry a health record are held back here; other runs go straight
  // to creation. The order matters: a missing tool is reported before its daemon, and sign-in
  // comes last.
  if (man.Builtin && man.Health) {
    const harness::HarnessHealth& h = *man.Health;
    if (!h.Installed) {
      writeGate(w, ordered_json{{"error", "provider_not_installed"},
                                {"harness_id", man.ID},
                                {"message", man.Name + " is not installed on this PC"}});
      return;
    }
    if (h.State == "daemon_unreachable" || h.State == "no_models") {
      writeGate(
          w,
          ordered_json{
              {"error", "provider_unavailable"}, {"harness_id", man.ID}, {"state", h.State}, {"message", h.Message}});
      return;
    }
    if (h.State == "loading") {
      // The provider list is still being read: a retry will know, a refusal
      // as unconfigured would be wrong.
      w.header().set("Content-Type", "application/json");
      // 503 with a two-second Retry-After marks a passing state, unlike the 409 of writeGate(),
      // which needs someone to change something first.
      w.header().set("Retry-After", "2");
      w.writeHeader(503);
      w.write(util::jsonEncode(ordered_json{
          {"error", "provider_loading"}, {"harness_id", man.ID}, {"state", h.State}, {"message", h.Message}}));
      w.write("\n");
      return;
    }
    // A sign-in check that has not finished refuses nothing: a busy machine
    // must not turn a signed-in harness away.
    if (!h.Authed && h.State != harness::kAuthUnknownState && !req->SetupAuth &&
        !harness::requestCarriesHarnessAuth(req->Env, man)) {
      // Reached only when each way past has failed: not signed in, the check has finished, this is
      // not a setup request, and "env" holds no sign-in for the tool. A client can try again with
      // "setup_auth" set.
      writeGate(w, ordered_json{{"error", "provider_auth_required"},
                                {"harness_id", man.ID},
                                {"state", "auth_required"},
                                {"message", man.Name + " needs sign-in on this PC"}});
      return;
    }
  }

  // The sign-in command takes the place of the planned one, and the seed is cleared so the task is
  // not typed into the sign-in dialogue.
  if (req->SetupAuth) {
    plan.Command = harness::harnessAuthSetupCommand(man);
    plan.Title = man.Name + " \u00b7 Setup";
    plan.Seed.clear();
    identity::auditOf(r).record("harness.auth_setup", man.ID, addr);
  }

  // refusedEnv() has already turned away anything this filter would drop, so the session receives
  // all the variables the client sent.
  auto created = m.Create(plan.Shell, plan.Title, req->Workspace, plan.Command, req->Cols, req->Rows,
                          harness::filterHarnessEnv(req->Env, man, session::sessionEnvKeyAllowed));
  if (!created) {
    net::httpError(w, created.error(), 500);
    return;
  }
  session::SessionPtr s = *created;
  // Set before the ledger entry and the reply are made, because both are built from the session.
  s->setIdentity(man.ID, req->Model, req->Role, req->ParentRunID);
  s->record().setTaskPrompt(plan.Task);
  // Marked before its first snapshot: a restart never types a sign-in again.
  if (req->SetupAuth) s->record().markSignIn();
  // On false the function just ends, since keepOrRefuse() was given the writer to answer with. No
  // ledger entry, seeding or audit record is made for such a run.
  if (!keepOrRefuse(m, s, w)) return;
  s->startCodexTranscriptCapture();
  session::appendRunLedger(s->ledgerEntry("start"));
  // A sign-in has its own seeding path. Other runs are seeded if there is a command, an effort
  // input or a task; a plain shell with none of them is left alone.
  if (req->SetupAuth && !plan.Command.empty()) runs::startSignInSeeding(m.loops(), s, plan.Command);
  else if (!plan.Command.empty() || !plan.EffortInput.empty() || !plan.Seed.empty())
    runs::startSeeding(m.loops(), s, plan.Command, plan.EffortInput, plan.Seed, plan.Effort);
  identity::auditOf(r).record("agent.run.create", s->ID + " " + plan.Title, addr);
  // Only callers other than the owner are noted as device access. A token with no device behind it
  // gives no snapshot, and nothing is noted.
  if (!token.empty() && !identity::isOwnerToken(token)) {
    if (auto dev = identity::devicesOf(r).Snapshot(token)) identity::noteDeviceAccess(r, addr, "exec", *dev);
  }
  auto run = runs::agentRunFromSession(*s, notify::processNotifier().snapshot(true));
  net::writeJSON(w, ordered_json{{"run", runs::agentRunJSON(run)}, {"id", s->ID}});
}

// Starting from an explicit array makes an empty list encode as [] and not as null.
ordered_json runsJSON(const std::vector<runs::AgentRun>& list) {
  ordered_json a = ordered_json::array();
  for (const auto& run : list) a.push_back(runs::agentRunJSON(run));
  return a;
}

void actionOK(net::ResponseWriter& w, const std::string& action, const std::string& runID) {
  net::writeJSON(w, ordered_json{{"ok", true}, {"action", action}, {"run_id", runID}});
}

void statusEvent(const std::string& runID, const std::string& summary) {
  notify::processNotifier().emitTagged(runID, "status", summary, "", "", "", 0);
}

// "new_session": the replacement is made before the old run goes, so a
// failed creation leaves the old run (and its history) in place; only a full
// session table makes room first.
void replaceRun(session::Manager& m, net::ResponseWriter& w, net::Request& r, const session::SessionPtr& old) {
  // The old run's details are copied out first, because with a full table the run is removed
  // before its replacement is created.
  std::string shell, title, workspace, run, provider, harnessID, model, role;
  {
    session::RunInfo rec = old->record().get();
    shell = old->Shell;
    title = std::move(rec.title);
    workspace = std::move(rec.workspace);
    run = std::move(rec.run);
    provider = std::move(rec.provider);
    harnessID = std::move(rec.harnessId);
    model = std::move(rec.model);
    role = std::move(rec.role);
  }
  // A run with no recorded command falls back to its provider's launch command. If that is empty
  // too, the new session is a bare shell and the seeding below is skipped.
  if (run.empty()) run = session::providerLaunchCommand(provider);
  bool removedFirst = false;
  if (m.List().size() >= size_t(session::kMaxSessions)) {
    m.Remove(old->ID);
    removedFirst = true;
  }
  // The new session starts with a size of 0 by 0 and no extra variables: what the first run was
  // given through "env" is not carried over.
  auto created = m.Create(shell, title, workspace, run, 0, 0, {});
  if (!created) {
    net::httpError(w, created.error(), 500);
    return;
  }
  session::SessionPtr s = *created;
  // The parent is set to the run being replaced, not to that run's own parent, so the chain of
  // replacements can be followed.
  s->setIdentity(harnessID, model, role, old->ID);
  if (!keepOrRefuse(m, s, w)) return;
  // Done only once the new session has been kept; until then a refusal leaves the old run
  // untouched. Skipped when the old run already made room.
  if (!removedFirst) m.Remove(old->ID);
  session::appendRunLedger(s->ledgerEntry("start"));
  // Only the command is typed again. The old run's task and effort are passed as empty, so the
  // tool opens without repeating its work.
  if (!run.empty()) runs::startSeeding(m.loops(), s, run, "", "", "");
  statusEvent(s->ID, "Fresh session (was " + old->ID + ")");
  identity::auditOf(r).record("agent.action.new_session", old->ID + " -> " + s->ID, identity::clientIP(r));
  ordered_json reply{{"ok", true}, {"action", "new_session"}, {"run_id", s->ID}, {"replaced", old->ID}};
  // The old run's folder is gone: the fresh one started in the home folder
  // (the old run is already replaced), and the answer says where.
  if (std::string problem = session::workspaceProblem(workspace); !problem.empty()) {
    const std::string started = s->record().get().workspace;
    reply["workspace"] = started;
    reply["note"] = problem + "; started in " + started;
  }
  net::writeJSON(w, reply);
}

}  // namespace

// GET lists runs or returns one by "id", and POST starts one. A single run comes back in the same
// "runs" array, so clients parse one shape, but an unknown id is a 404 and not an empty list.
void handleAgentRuns(session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  if (r.method == "GET") {
    // One run asked for by its id: the same list, of that run only.
    if (std::string id(util::trimSpace(r.query("id"))); !id.empty()) {
      auto s = m.Get(id);
      if (!s) return net::httpError(w, "no run", 404);
      auto run = runs::agentRunFromSession(*s, notify::processNotifier().snapshot(true));
      net::writeJSON(w, ordered_json{{"runs", runsJSON({run})}});
      return;
    }
    net::writeJSON(w, ordered_json{{"runs", runsJSON(runs::agentRuns(m))}});
    return;
  }
  if (r.method == "POST") return createAgentRun(m, w, r);
  net::methodNotAllowed(w, "GET, POST");
}

void handleAgentEvents(session::Manager&, net::ResponseWriter& w, net::Request& r) {
  // Either parameter set to "1" asks for resolved events too: a "resolved=0"
  // beside it does not take back what "all=1" asked for.
  const bool withResolved = r.query("resolved") == "1" || r.query("all") == "1";
  auto events = notify::processNotifier().snapshot(withResolved);
  ordered_json list = ordered_json::array();
  for (const auto& e : runs::eventsSince(events, util::trimSpace(r.query("since"))))
    list.push_back(runs::agentEventJSON(e));
  net::writeJSON(w, ordered_json{{"events", std::move(list)}});
}

// Answers in two shapes: "ids" gives a map of previews, and "id" gives one run with its screen
// state. When both are sent, "ids" wins. Unknown ids are left out of the map, while a single
// unknown id is a 404.
void handleAgentInspect(session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "GET")) return;
  std::string ids(util::trimSpace(r.query("ids")));
  if (!ids.empty()) {
    ordered_json previews = ordered_json::object();
    size_t counted = 0;
    for (const auto& part : util::split(ids, ",")) {
      std::string id(util::trimSpace(part));
      if (id.empty()) continue;
      // Counts before looking up, so 64 ids are served and the 65th ends the loop. Unknown and
      // repeated ids use up the limit; blank pieces, as in "a,,b", do not.
      if (++counted > kInspectMaxIDs) break;
      if (auto s = m.Get(id)) previews[id] = s->previewText(kPreviewLines);
    }
    net::writeJSON(w, ordered_json{{"previews", std::move(previews)}});
    return;
  }
  std::string id(util::trimSpace(r.query("id")));
  if (id.empty()) {
    net::httpError(w, "id required", 400);
    return;
  }
  auto s = m.Get(id);
  if (!s) {
    net::httpError(w, "no run", 404);
    return;
  }
  auto run = runs::agentRunFromSession(*s, notify::processNotifier().snapshot(true));
  auto [epoch, gridSeq, provider, alt] = s->attachMeta();
  ordered_json o{{"run", runs::agentRunJSON(run)}, {"epoch", epoch}, {"grid_seq", gridSeq}, {"alt_screen", alt}};
  // Terminal output can hold bytes that are not valid UTF-8, which JSON text may not contain, so
  // the snapshot is repaired before it goes into the reply.
  if (r.query("mode") == "snapshot") o["ansi"] = util::toValidUTF8(s->inspectSnapshot());
  else o["preview"] = s->previewText(kPreviewLines);
  net::writeJSON(w, o);
}

// The nodes come from the notifier's events and not from the session table, so the parent is not
// looked up and an id without a session gets no 404.
void handleAgentTree(session::Manager&, net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "GET")) return;
  std::string parent(util::trimSpace(r.query("parent")));
  if (parent.empty()) {
    net::httpError(w, "parent required", 400);
    return;
  }
  ordered_json nodes = ordered_json::array();
  for (const auto& n : runs::subagentNodes(parent, notify::processNotifier().snapshot(true)))
    nodes.push_back(runs::agentRunNodeJSON(n));
  net::writeJSON(w, ordered_json{{"parent", parent}, {"nodes", std::move(nodes)}});
}

// Decodes one action and hands it to the matching branch; each branch answers exactly once and
// returns. Most end in done(), which records and replies, and a failed lookup() has already
// written its 404.
void handleAgentActions(session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "POST")) return;
  auto obj = objectBody(r, kActionBodyCap);
  std::string action, runID, eventID, answer, key, keys, pasteText;
  try {
    // Throwing here lets an unreadable body share the 400 of a field with the wrong type.
    if (!obj) throw util::JsonTypeError("body");
    // The action and ids are trimmed, so " Stop " works as "stop". The answer, keys and text are
    // kept as sent, because their spaces may matter to the tool.
    action = util::toLower(util::trimSpace(text(*obj, "action")));
    runID = std::string(util::trimSpace(text(*obj, "run_id")));
    eventID = std::string(util::trimSpace(text(*obj, "event_id")));
    answer = text(*obj, "answer");
    key = text(*obj, "key");
    keys = text(*obj, "keys");
    pasteText = text(*obj, "text");
  } catch (const util::JsonTypeError&) {
    net::httpError(w, "bad request", 400);
    return;
  }
  auto& n = notify::processNotifier();
  // A client may name only the event; the run is then taken from it. An unknown event leaves runID
  // empty for the branches below to refuse.
  if (runID.empty() && !eventID.empty()) {
    if (auto e = n.eventByID(eventID)) runID = e->Session;
  }
  const std::string addr = identity::clientIP(r);
  auto lookup = [&]() -> session::SessionPtr {
    auto s = m.Get(runID);
    if (!s) net::httpError(w, "no run", 404);
    return s;
  };
  // An empty summary posts no status event, but the action is still audited and answered.
  auto done = [&](const std::string& summary) {
    if (!summary.empty()) statusEvent(runID, summary);
    identity::auditOf(r).record("agent.action." + action, runID, addr);
    actionOK(w, action, runID);
  };

  if (action == "approve" || action == "deny") {
    if (runID.empty()) return net::httpError(w, "run_id required", 400);
    // The run may be missing here. An empty harness id then serves to choose the key, and lookup()
    // reports the missing run further down.
    session::SessionPtr target = m.Get(runID);
    auto bytes = runs::approvalKeyBytes(key, action == "deny", target ? target->record().get().harnessId : "");
    if (!bytes) return net::httpError(w, "key not allowed", 400);
    // Keeps a late or repeated approval from typing a key into a tool that is no longer asking. It
    // comes before the lookup, so a run with no pending approval gets 409 even if it does not
    // exist.
    if (!n.hasPendingApproval(runID)) return net::httpError(w, "no pending approval for run", 409);
    auto s = lookup();
    if (!s) return;
    // The key goes to the run first and the pending approval is cleared after it, so the approval
    // is not marked settled before the answer was written.
    s->Write(*bytes);
    n.resolve(runID);
    return done("");
  }
  if (action == "stop") {
    if (runID.empty()) return net::httpError(w, "run_id required", 400);
    // There is no lookup before the removal, so stopping a run that has already gone is still
    // answered as done.
    m.Remove(runID);
    return done("");
  }
  if (action == "paste") {
    auto s = lookup();
    if (!s) return;
    if (pasteText.empty()) return net::httpError(w, "text required", 400);
    // Cut at 8192 bytes without splitting a character. Nothing is appended to the text, unlike
    // "answer", which goes through WriteSubmit.
    s->Write(util::cutUTF8(pasteText, kPasteMaxBytes));
    return done("Text pasted");
  }
  if (action == "answer") {
    if (runID.empty()) return net::httpError(w, "run_id required", 400);
    auto s = lookup();
    if (!s) return;
    // An empty answer is accepted, while an empty paste is refused.
    s->WriteSubmit(std::string(util::cutUTF8(answer, kPasteMaxBytes)), true);
    return done("");
  }
  if (action == "resume" || action == "interrupt") {
    auto s = lookup();
    if (!s) return;
    // A terminal sends carriage return for Enter and byte 3 for Ctrl-C, so the program sees what a
    // key press would give it.
    s->Write(action == "resume" ? "\r" : "\x03");
    return done(action == "resume" ? "Nudged (Enter)" : "Interrupted (Ctrl-C)");
  }
  if (action == "send_keys") {
    auto s = lookup();
    if (!s) return;
    auto bytes = runs::sendKeysBytes(keys);
    if (!bytes) return net::httpError(w, bytes.error(), 400);
    s->Write(*bytes);
    return done("Keys sent: " + keys);
  }
  if (action == "compact_context") {
    auto s = lookup();
    if (!s) return;
    // The command depends on the provider: "claude" gets /compact and "gemini" gets /compress. Any
    // other provider is refused with 409, so it is not sent a command meant for another tool.
    std::string p = s->record().provider(), cmd;
    if (p == "codex" || p == "claude" || p == "openai") cmd = "/compact";
    else if (p == "gemini") cmd = "/compress";
    else return net::httpError(w, "provider has no compact command", 409);
    s->WriteSubmit(cmd, true);
    return done("Compacting context (" + cmd + ")");
  }
  if (action == "dismiss") {
    if (eventID.empty()) return net::httpError(w, "event_id required", 400);
    // Settles this one event by its id, where approve and deny clear by run. If no run_id was
    // sent, it was filled in from the event above, so the audit record still names the run.
    if (!n.resolveID(eventID)) return net::httpError(w, "no event", 404);
    return done("");
  }
  if (action == "new_session") {
    auto s = lookup();
    if (!s) return;
    // Does not use done(): the reply must carry the new run's id, and runID here is still the old
    // one.
    return replaceRun(m, w, r, s);
  }
  // Nothing happens on the host. The hint tells the client to open its own view, so the run is not
  // looked up and no audit record is made.
  if (action == "view_diff" || action == "open_terminal") {
    net::writeJSON(w, ordered_json{{"ok", true}, {"action", action}, {"run_id", runID}, {"hint", action}});
    return;
  }
  // An empty body ends here as well, since it decodes to {} and leaves the action blank.
  net::httpError(w, "unknown action", 400);
}

}  // namespace api
