#pragma once
// The mesh node role (`mesh-serve`) and its end-to-end check (`mesh-test`).
#include <string>

namespace session {
class Manager;
}

namespace agent {

// Serves the API to paired devices on the overlay; returns only with an exit
// status (0 when another node already runs, 1 when the node never came up,
// 3 on a tenant mismatch).
int runMeshServe(session::Manager& m, const std::string& authKey);
// Joins the overlay as a test node, opens a session on the agent at
// `agentIP` and looks for an echoed marker; 0 on success, 1 otherwise.
int runMeshTest(const std::string& authKey, const std::string& agentIP);

}  // namespace agent
