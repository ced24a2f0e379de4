#pragma once
// The shells a client can pick for a new session, the AI command-line tools
// found on the PATH, and the description of this host.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace session {

struct ShellInfo {
  std::string name;   // "cmd", "bash", "pwsh" or "wsl"
  std::string label;  // display name
  std::string path;   // program path, or the command that enters a WSL distribution
  std::string kind;   // "native" or "wsl"
};
ordered_json shellInfoJSON(const ShellInfo& s);

// The AI command-line tools looked for, in order.
const std::vector<std::string>& aiCLINames();

// The shells of this host, in order: the default shell ("cmd", the user's
// login shell), a login bash ("bash") when bash is installed, PowerShell 7
// ("pwsh") when found on the PATH, then one entry per WSL distribution when
// "wsl.exe" is reachable (a WSL guest with Windows interop).
std::vector<ShellInfo> windowsShells();

// The cached WSL distribution names; starts a background refresh when one is
// due (so the first call of a process gives an empty list). Empty and no
// refresh when "wsl.exe" is not on the PATH.
std::vector<std::string> wslDistros();
// Runs "wsl.exe -l -q" (4 s limit) and updates the cache: the new list and the
// next refresh in 5 minutes on success; the old list and 30 s on failure.
void refreshWSLDistros();
// Parses the distribution list output (UTF-16LE text): NUL and CR bytes
// dropped, lines trimmed, empty lines skipped.
std::vector<std::string> parseWSLList(std::string_view out);

// Tool name -> full path, for the tools found on the PATH.
std::map<std::string, std::string> probeAICLIs();
// The full path of an executable `name` on PATH, or "".
std::string lookPath(std::string_view name);

// The host name, or "" when it cannot be read.
std::string hostName();
// "<host name or 'host'> · linux/<arch>".
std::string hostLabel();
std::string hostOS();    // "linux"
std::string hostArch();  // "amd64", "arm64", ...
// {"os","arch","pty","ai_clis","shells","wsl"}.
json capabilities();
// The operating system's version text ("" on failure).
std::string osVersion();
// The compiler and language version the agent was built with.
std::string runtimeVersion();
// Logical processors available to the process, counted at start.
int numCPU();

// Test seams.
struct ShellsTestHooks {
  // Runs a program with arguments under a time limit; its standard output,
  // or an error for a start failure, a time-out or a non-zero exit.
  std::function<util::Result<std::string>(const std::vector<std::string>&, std::chrono::milliseconds)> run;
  // Replaces the PATH lookup.
  std::function<std::string(std::string_view)> lookPath;
};
void setShellsTestHooks(ShellsTestHooks h);  // empty members: the real ones
void resetWSLCacheForTest();
// Whether a WSL refresh is running now.
bool wslRefreshRunningForTest();

}  // namespace session
