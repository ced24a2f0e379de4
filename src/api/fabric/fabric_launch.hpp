#pragma once
// The agent as the executor of "harness.run" and "research.bundle" tasks:
// the owner's launch starts the harness in a new session bound to the task,
// and the harness's "done" report completes the task.
#include <functional>
#include <string>

#include "fabric/fabric_payloads.hpp"
#include "fabric/fabric_store.hpp"
#include "identity/audit.hpp"
#include "identity/stores.hpp"
#include "net/http.hpp"
#include "runs/agent_run.hpp"
#include "util/result.hpp"

namespace session {
class Manager;
}

namespace api {

// The task must be a claimed task of the named type, in `store`; the launch
// is audited in `audit`.
util::Result<runs::AgentRun> launchFabricHarnessTask(session::Manager& m, fabric::fabricStoreT& store,
                                                     identity::AuditLog& audit, const fabric::fabricTask& task);
util::Result<runs::AgentRun> launchFabricResearchTask(session::Manager& m, fabric::fabricStoreT& store,
                                                      identity::AuditLog& audit, const fabric::fabricTask& task);
// Creates the session, starts seeding it on a thread of its own, binds the
// task to it and returns its run.
util::Result<runs::AgentRun> launchFabricHarnessPayload(session::Manager& m, fabric::fabricStoreT& store,
                                                        identity::AuditLog& audit, const fabric::fabricTask& task,
                                                        const fabric::fabricHarnessPayload& payload);

// Completes the running task bound to the session as "done" with the summary
// (a research task also gets the summary as evidence). Reports nothing: a
// session without a task, or a failed write, leaves things as they were.
void fabricOnDone(fabric::fabricStoreT& store, identity::AuditLog& audit, const std::string& sessionId,
                  const std::string& summary);
// Routes the hook endpoint's "done" reports to fabricOnDone on the store
// `store` gives at the time, audited in `stores`' log.
void installFabricDoneHandler(std::function<fabric::fabricStorePtr()> store, identity::StoresPtr stores);

// "/api/v1/fabric/tasks/launch" (POST, query "id").
void handleFabricTaskLaunch(session::Manager& m, const fabric::fabricStorePtr& store, net::ResponseWriter& w,
                            net::Request& r);

}  // namespace api
