#pragma once
// The models of a local model server (Ollama's "/api/tags" or an
// OpenAI-compatible "/v1/models"), asked over HTTP with one short deadline,
// cached for 5 s and then refreshed in the background.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "harness/manifest.hpp"

namespace harness {

struct LocalProbe {
  std::vector<ModelOption> models;
  std::string state;     // "ready", "no_models", "auth_required", "daemon_unreachable", "address_rejected"
  std::string endpoint;  // "host:port", "" when the address was rejected
};

// How long a probe waits for the server's whole answer.
inline constexpr std::chrono::milliseconds kLocalProbeDeadline{350};
// One request, no cache: the address is checked first, the client dials the
// address it checked (a name is never resolved; "localhost" is 127.0.0.1,
// then ::1), follows no redirect, and stops at `deadline` and 1 MiB.
LocalProbe probeLocalCatalog(std::string_view kind, std::string_view base,
                             std::chrono::milliseconds deadline = kLocalProbeDeadline);
// Through the cache (a refresh probes with the same deadline).
LocalProbe localCatalog(std::string_view kind, std::string_view base,
                        std::chrono::milliseconds deadline = kLocalProbeDeadline);
std::string localEndpointMessage(std::string_view state, std::string_view endpoint);
void hydrateLocalEndpoint(HarnessAdapterManifest& m);
// The default Ollama server's models and state, for a launch.
LocalProbe discoverOllamaCatalog();

// Tests: forget every cached probe.
void resetLocalCatalogForTest();

}  // namespace harness
