#pragma once
// Harness identity and the launch-line helpers the session host calls. The
// pure text rules are complete; the registry lookups (`findHarness`, model
// catalogs, runtime detection) answer their least result until the harness
// registry is built.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harness {

// Of the harness manifest, the session host reads only these fields.
struct HarnessAdapterManifest {
  std::string ID;
  std::string Name;
  std::string Provider;
  std::vector<std::string> EnvKeys;
};

// The canonical harness id: trimmed and lower-cased; a-z and 0-9 kept; each
// run of " ", "-", "_", "." and "/" one "-" (none at the start); other
// characters dropped; "-" trimmed from both ends; at most 64 bytes.
std::string cleanHarnessID(std::string_view text);
// The provider of the built-in harness with this (cleaned) id; "" otherwise.
std::string providerForHarnessID(std::string_view id);

// The "--provider" value of a Hermes run line, trimmed and lower-cased.
std::string hermesLaunchProvider(std::string_view runLine);
// True when the id is non-empty and only ASCII letters, digits, ":", "_", "-".
bool validHermesProvider(std::string_view id);
// Every "--provider" flag removed, then " --provider <id>" appended.
std::string applyHermesProviderSwap(std::string_view runLine, std::string_view provider);

// Placeholders with the least answer until the registry exists:
// no effort levels known.
std::vector<std::string> hermesModelEffortLevels(std::string_view provider, std::string_view model);
// The run line unchanged.
std::string applyHermesRuntimeSelection(std::string_view runLine, std::string_view model);
// (model, effort), both empty.
std::pair<std::string, std::string> detectHermesRuntimeState(std::string_view screenText);
// Not found.
std::pair<HarnessAdapterManifest, bool> findHarness(std::string_view id);
// The command unchanged.
std::string applyModelFlag(std::string_view command, std::string_view model, const HarnessAdapterManifest& m);
// Only entries named by the manifest's environment keys, with a value of 1 to
// 4096 bytes and no NUL byte. `keyAllowed` is the session host's rule for
// environment key names.
std::map<std::string, std::string> filterHarnessEnv(const std::map<std::string, std::string>& requested,
                                                    const HarnessAdapterManifest& m,
                                                    bool (*keyAllowed)(std::string_view));

}  // namespace harness
