#pragma once
// What the registry needs from the session host, which sits above it: the AI
// tools found on the PATH and the shells of this PC. The API layer fills the
// slots when it builds its route table; until then the registry looks the
// tools up itself and knows no shells.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

// One shell a session can run (the session host's shell list).
struct ShellEntry {
  std::string name;  // "cmd", "bash", "pwsh", "wsl", ...
  std::string label;
  std::string path;
  std::string kind;  // "native" or "wsl"
};

struct RegistryHost {
  // Tool name -> full path for the known AI tools found on the PATH.
  std::function<std::map<std::string, std::string>()> aiTools;
  // The shells offered for sessions.
  std::function<std::vector<ShellEntry>()> shells;
  // The session host's rule for names a request may set in a session's
  // environment.
  std::function<bool(std::string_view)> envKeyAllowed;
};

// Replaces the slots (empty members: the defaults).
void setRegistryHost(RegistryHost h);
std::map<std::string, std::string> hostAITools();
std::vector<ShellEntry> hostShells();
// The host's rule; by default upper-case letters, digits and "_", starting
// with a letter.
bool envKeyAllowed(std::string_view key);

// The full path of `name` on the PATH session children get, or "".
std::string lookPathForSessions(std::string_view name);

}  // namespace harness
