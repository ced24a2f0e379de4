#pragma once
// Where a harness's tool is installed on this PC: the PATH, the session
// host's tool map and shell list, tools inside WSL, and file probes.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/manifest.hpp"
#include "harness/registry_host.hpp"

namespace harness {

// The first word of the trimmed command looked up on the sessions' PATH; ""
// when blank or not found.
std::string lookPathFirstWord(std::string_view command);
// (status, path): "installed" with where it was found, else "missing" for a
// built-in manifest and "custom" for a custom one.
std::pair<std::string, std::string> harnessRuntimeStatus(const std::map<std::string, std::string>* tools,
                                                         const std::vector<ShellEntry>& shells,
                                                         const HarnessAdapterManifest& m);
// True when any "|"-separated alternative exists ("~" is the home folder;
// an alternative with "*", "?" or "[" is a glob pattern).
bool probeMatches(std::string_view probe);
// The command's path inside WSL, from a background lookup through
// "wsl.exe" (never waited for); "" when unknown or when "wsl.exe" is not on
// the PATH, or for a name outside [a-z0-9-].
std::string wslCommandPath(std::string_view name);
// Accepts a lookup's output: one line beginning with "/".
std::string acceptWSLLookup(std::string_view out);

// Tests: forget every cached WSL lookup; whether one is running.
void resetWSLCacheForTest();
bool wslLookupRunningForTest(std::string_view name);

}  // namespace harness
