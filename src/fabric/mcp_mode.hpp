#pragma once
// The MCP switches the capability manifest reads; both are read anew on
// every call.
#include <string>

namespace fabric {

// "off", "dual", "legacy" or "modern" from TARVIK_MCP_MODE (trimmed, lower
// case); anything else, unset or empty gives "dual".
std::string mcpMode();
// TARVIK_MCP_ALLOW_WRITE (trimmed, lower case) is "1", "true" or "yes".
bool mcpWriteEnabled();

}  // namespace fabric
