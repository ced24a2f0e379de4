/*
 * Builds the feature manifest from a fixed name list plus names that follow the MCP mode and write
 * setting. Both are asked for on each request rather than kept here, and the mode also decides
 * whether the MCP endpoint is listed.
 */
#include "api/ops/capabilities.hpp"

#include <algorithm>

#include "fabric/mcp_mode.hpp"
#include "net/reply.hpp"
#include "session/shells.hpp"
#include "util/channel.hpp"
#include "util/json.hpp"

namespace api {

// Built once on the first call and shared from then on, so code that adds names has to work on a
// copy, as currentCapabilityNames does.
const std::vector<std::string>& baseCapabilityNames() {
  static const std::vector<std::string> names = {
      "activity.approvals",
      "activity.events",
      "audit.local",
      "devices.identity",
      "devices.self_revoke",
      "files.transfer",
      "files.transfer.integrity",
      "fabric.v1",
      "ecosystem.gateway.v1",
      "fleet.hosts",
      "git.read",
      "git.write.approved",
      "harness.discovery",
      "terminal.attach",
      "terminal.sessions",
      "usage.local",
      "usage.history",
      "usage.insights",
      "workspaces.local",
  };
  return names;
}

std::vector<std::string> currentCapabilityNames() {
  std::vector<std::string> names = baseCapabilityNames();
  std::string mode = fabric::mcpMode();
  // Mode "dual" with writing off adds mcp.gateway, mcp.stateless.2026-07-28 and mcp.read_only.
  if (mode != "off") {
    names.push_back("mcp.gateway");
    if (mode == "dual" || mode == "modern") names.push_back("mcp.stateless.2026-07-28");
    names.push_back(fabric::mcpWriteEnabled() ? "mcp.session.write.owner_opt_in" : "mcp.read_only");
  }
  std::sort(names.begin(), names.end());
  return names;
}

void handleCapabilityManifest(net::ResponseWriter& w, net::Request& r) {
  // Keeps insertion order, so the sorted names stay sorted in the reply.
  ordered_json caps = ordered_json::object();
  for (auto& n : currentCapabilityNames()) caps[n] = true;
  // Built key by key, so the endpoints come out sorted like any such map.
  json endpoints = {
      {"capabilities", "/api/v1/capabilities"}, {"events", "/api/events"}, {"files", "/api/files/list"},
      {"file_manifest", "/api/files/manifest"}, {"git", "/api/git/repos"}, {"sessions", "/api/sessions"},
  };
  if (fabric::mcpMode() != "off") endpoints["mcp"] = "/mcp";
  ordered_json doc;
  doc["api_version"] = "1";
  doc["channel"] = util::runtimeChannel();
  doc["os"] = session::hostOS();
  doc["arch"] = session::hostArch();
  doc["capabilities"] = std::move(caps);
  // Plain json sorts its keys, and the dump and parse carry that order into the ordered document;
  // "mcp", though added last, stands between "git" and "sessions".
  doc["endpoints"] = ordered_json::parse(endpoints.dump());
  net::writeJSON(w, doc);
}

}  // namespace api
