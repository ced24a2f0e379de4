#pragma once
// `agent pair` enrols this PC with the coordination server (or asks the
// running agent for a new code) and prints the pairing window with a QR
// code; `agent pair-arm <code> [ttl]` opens a window with a chosen code.
#include <string>
#include <vector>

namespace api {

// 0 go on, 1 move the old mesh state aside, 2 refuse: tenants differ and
// neither a fleet-join token nor "--fresh" asks for the move.
int pairTenantAction(const std::string& persisted, const std::string& assigned, bool fleetJoin, bool fresh);

// The five lines of an open window.
std::string pairWindowBlock(const std::string& code, const std::string& qrPayload, const std::string& ip,
                            const std::string& pub);

// Asks the running agent for a fresh window and prints it; false (nothing
// printed) when no agent answered with a usable one.
bool printRunningAgentPairWindow(std::string* out = nullptr);

// `args` are the words after the command's name; printed to `out`
// (standard output when null). They return the exit status.
int runPair(const std::vector<std::string>& args, std::string* out = nullptr);
int runPairArm(const std::vector<std::string>& args, std::string* out = nullptr);

}  // namespace api
