#pragma once
// The fifteen built-in harness manifests and the helpers that pick a
// manifest's command line.
#include <string>
#include <string_view>
#include <vector>

#include "harness/manifest.hpp"

namespace harness {

// A new list of the built-in manifests, in table order.
std::vector<HarnessAdapterManifest> builtinHarnesses();
// The trimmed "interactive" template, else the trimmed "task" template, else
// the trimmed entry point.
std::string firstHarnessCommand(const HarnessAdapterManifest& m);
// The trimmed "setup_auth" template, else firstHarnessCommand.
std::string harnessAuthSetupCommand(const HarnessAdapterManifest& m);
// Whether a launch line is a built-in harness's own sign-in command (one
// that differs from how the harness starts, such as "codex login
// --device-auth"): a line that must never be typed again unasked.
bool isSignInCommand(std::string_view line);
// The built-in Hermes launch line (launcher, model and provider flags).
std::string hermesBuiltinLine();

}  // namespace harness
