#pragma once
// Harness identity and the Hermes launch-line rules the session host calls,
// with the registry's headers for its other callers.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/health.hpp"
#include "harness/manifest.hpp"
#include "harness/model_flags.hpp"
#include "harness/registry.hpp"

namespace harness {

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
// The run line with exactly one model flag ("-m" or "--model") for the
// checked model: kept when it is already the only one, else the first flag
// rewritten in place and the others removed, else " -m <model>" appended.
std::string applyHermesModelFlag(std::string_view runLine, std::string_view model);
// Every "--provider" flag removed, then " --provider <id>" appended.
std::string applyHermesProviderSwap(std::string_view runLine, std::string_view provider);

// The effort names of a model under a Hermes provider, from Hermes's model
// metadata cache; none when unknown.
std::vector<std::string> hermesModelEffortLevels(std::string_view provider, std::string_view model);
// The model flag set for `model` and, when a provider offers it, the
// provider flag replaced.
std::string applyHermesRuntimeSelection(std::string_view runLine, std::string_view model);
// (model, effort) that a Hermes screen reports, each possibly empty: the
// mention furthest down wins.
std::pair<std::string, std::string> detectHermesRuntimeState(std::string_view screenText);

}  // namespace harness
