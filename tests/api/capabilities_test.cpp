/*
 * Checks the capability manifest, the JSON document that tells a client which features and
 * endpoints this server has. Environment overrides set the MCP mode and write switch, then the
 * tests look at both the list of names and the document the handler builds. One test walks the
 * modes and compares counts, order and presence; the other pins the whole body byte by byte with
 * MCP off. The overrides must be in place before the names or the document are asked for.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "api/ops/capabilities.hpp"
#include "net/recorder.hpp"
#include "session/shells.hpp"
#include "util/env.hpp"
#include "util/json.hpp"

namespace {

// Asserts status and content type on each call, so tests using it need only look at the parsed
// document.
json manifest(const std::string& method) {
  net::ResponseRecorder w;
  auto r = net::makeRequest(method, "/api/v1/capabilities");
  api::handleCapabilityManifest(w, r);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.headers().get("Content-Type"), "application/json");
  return json::parse(w.body());
}

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

// The counts build on 19 base names. Unset or "modern" adds the gateway, stateless and read-only
// names for 22; "legacy" with writes on adds gateway and write for 21. With "off" the write switch
// has no effect and 19 remain. The " DUAL " and "YES" row shows that case and surrounding blanks
// are ignored.
TEST(Capabilities, NamesPerMcpMode) {
  struct Case {
    std::optional<std::string> mode, write;
    size_t count;
    std::vector<std::string> present, absent;
  } cases[] = {
      {std::nullopt,
       std::nullopt,
       22,
       {"mcp.gateway", "mcp.stateless.2026-07-28", "mcp.read_only"},
       {"mcp.session.write.owner_opt_in"}},
      {"off", "1", 19, {}, {"mcp.gateway", "mcp.read_only", "mcp.session.write.owner_opt_in"}},
      {"legacy",
       "true",
       21,
       {"mcp.gateway", "mcp.session.write.owner_opt_in"},
       {"mcp.stateless.2026-07-28", "mcp.read_only"}},
      {"modern", "no", 22, {"mcp.gateway", "mcp.stateless.2026-07-28", "mcp.read_only"}, {}},
      {" DUAL ", "YES", 22, {"mcp.stateless.2026-07-28", "mcp.session.write.owner_opt_in"}, {"mcp.read_only"}},
  };
  for (auto& c : cases) {
    // Scoped to one pass of the loop, so a row's settings do not leak into the next.
    env::ScopedOverride m("TARVIK_MCP_MODE", c.mode), wr("TARVIK_MCP_ALLOW_WRITE", c.write);
    auto names = api::currentCapabilityNames();
    std::string label = c.mode.value_or("<unset>");
    EXPECT_EQ(names.size(), c.count) << label;
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << label;
    // The first and last names are base names that sort before and after the `mcp.` ones, so they
    // hold in each mode.
    EXPECT_EQ(names.front(), "activity.approvals");
    EXPECT_EQ(names.back(), "workspaces.local");
    for (auto& p : c.present) EXPECT_TRUE(has(names, p)) << label << " lacks " << p;
    for (auto& a : c.absent) EXPECT_FALSE(has(names, a)) << label << " has " << a;
    for (auto& b : api::baseCapabilityNames()) EXPECT_TRUE(has(names, b)) << b;

    auto doc = manifest("GET");
    EXPECT_EQ(doc["capabilities"].size(), c.count);
    // An unset mode compares unequal to "off", so that row expects the endpoint too.
    EXPECT_EQ(doc["endpoints"].contains("mcp"), c.mode != std::optional<std::string>("off")) << label;
  }
}

TEST(Capabilities, DocumentShapeAndMachineTruth) {
  env::ScopedOverride m("TARVIK_MCP_MODE", "off"), ch("TARVIK_CHANNEL", "dev");
  net::ResponseRecorder w;
  auto r = net::makeRequest("POST", "/api/capabilities", "{}");
  api::handleCapabilityManifest(w, r);
  const std::string& body = w.body();
  // Field order, sorted maps, compact form and the trailing line feed.
  std::string arch = session::hostArch();
  // Compared as text, since field order and spacing are part of what is checked. A new base
  // capability must be added here in sorted place, and to the counts in the table above.
  std::string expected = R"({"api_version":"1","channel":"dev","os":"linux","arch":")" + arch +
                         R"(","capabilities":{"activity.approvals":true,"activity.events":true,"audit.local":true,)"
                         R"("devices.identity":true,"devices.self_revoke":true,"ecosystem.gateway.v1":true,)"
                         R"("fabric.v1":true,"files.transfer":true,"files.transfer.integrity":true,"fleet.hosts":true,)"
                         R"("git.read":true,"git.write.approved":true,"harness.discovery":true,"terminal.attach":true,)"
                         R"("terminal.sessions":true,"usage.history":true,"usage.insights":true,"usage.local":true,)"
                         R"("workspaces.local":true},"endpoints":{"capabilities":"/api/v1/capabilities",)"
                         R"("events":"/api/events","file_manifest":"/api/files/manifest","files":"/api/files/list",)"
                         R"("git":"/api/git/repos","sessions":"/api/sessions"}})"
                         "\n";
  EXPECT_EQ(body, expected);
#if defined(__x86_64__)
  // `expected` takes its architecture from `hostArch()` itself and would match a wrong name; this
  // pins the name per platform.
  EXPECT_EQ(arch, "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(arch, "arm64");
#endif
  EXPECT_EQ(manifest("GET").dump(), manifest("POST").dump());
}
