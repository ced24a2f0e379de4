#pragma once
// The registry: the built-in and custom manifests filled for this PC and
// this moment (install status, health, models, skills), for a listing or
// for one launch.
#include <string_view>
#include <utility>
#include <vector>

#include "harness/manifest.hpp"

namespace harness {

// Every manifest, filled, built-in ones first, each group by lower-cased
// name.
std::vector<HarnessAdapterManifest> allHarnesses();
// The manifest with the cleaned id, filled for launch; built-in ids win over
// custom ones. (empty, false) when there is none.
std::pair<HarnessAdapterManifest, bool> findHarness(std::string_view id);
HarnessAdapterManifest hydrateHarnessForLaunch(HarnessAdapterManifest m);
// The ids a listing for clients leaves out (still found by `findHarness`).
bool hiddenFromListing(std::string_view id);

}  // namespace harness
