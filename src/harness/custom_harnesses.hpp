#pragma once
// Custom harnesses: the manifests users install, kept in "harnesses.json"
// in the base state directory, and the normalisation every installed
// manifest passes first.
#include <string>
#include <string_view>
#include <vector>

#include "harness/manifest.hpp"
#include "util/result.hpp"

namespace harness {

std::string harnessStatePath();
// The stored manifests; a missing file gives none. A damaged file is moved
// aside (logged) and its readable manifests are kept. Records with an empty
// id or name are skipped; none is built in.
std::vector<HarnessAdapterManifest> loadCustomHarnesses();
// Writes the whole list (per-call fields cleared) atomically, owner-only.
util::Status saveCustomHarnesses(std::vector<HarnessAdapterManifest> list);
// Cleans a manifest received from a client; the error text is the answer.
util::Status normalizeHarnessManifest(HarnessAdapterManifest& m);
// Load, replace the record with the same id in place (else append), save:
// under one process-wide lock, so two installs at once both survive.
util::Status installCustomHarness(const HarnessAdapterManifest& m);

}  // namespace harness
