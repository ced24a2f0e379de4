/*
 * Reads two environment settings and reduces them to known values, so that a mistyped mode falls
 * back to "dual" and a mistyped write switch stays off.
 */
#include "fabric/mcp_mode.hpp"

#include "util/env.hpp"
#include "util/strings.hpp"

namespace fabric {

std::string mcpMode() {
  std::string v = util::toLower(util::trimSpace(env::get("TARVIK_MCP_MODE")));
  if (v == "off" || v == "dual" || v == "legacy" || v == "modern") return v;
  return "dual";
}

bool mcpWriteEnabled() {
  std::string v = util::toLower(util::trimSpace(env::get("TARVIK_MCP_ALLOW_WRITE")));
  return v == "1" || v == "true" || v == "yes";
}

}  // namespace fabric
