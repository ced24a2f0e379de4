#pragma once
// Expansion of a harness's transcript pattern into the files that exist.
#include <string>
#include <string_view>
#include <vector>

namespace chat {

// The transcript pattern of the built-in harness a session runs: the first
// built-in harness whose id equals the session's harness id (any case) or,
// only without a harness id, whose provider equals the session's provider.
// "" when that harness keeps no transcript or none matches.
std::string transcriptGlobFor(std::string_view harnessID, std::string_view provider);

// Every existing path that matches `pattern` ("*", "?" and bracket classes
// within one path element), in ascending name order within each folder.
std::vector<std::string> expandTranscriptGlob(const std::string& pattern);

}  // namespace chat
