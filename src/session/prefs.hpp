#pragma once
// The agent's preferences file "prefs.json" in the base state directory: the
// session home policy. Read at most once per process and cached.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace session {

// "prefs.json" in the base state directory.
std::string prefsPath();
// The stored policy after normalizeHomePolicy ("akilli" when the file is
// missing or broken); the file is read on the first call only.
std::string loadPrefs();
// Writes the policy (normalised) atomically and replaces the cache on success.
util::Status savePrefs(std::string_view policy);
// normalizeHomePolicy of loadPrefs.
std::string currentHomePolicy();

// Tests: forget the cached preferences so the next load reads the file.
void resetPrefsCacheForTest();

}  // namespace session
