#pragma once
// Model and effort flags of launch commands: every model id, model argument
// and effort name from a request is checked against a fixed pattern before
// it is rendered into a manifest's flag template, and a flag is never added
// twice.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "harness/manifest.hpp"

namespace harness {

// The nine effort names every reader accepts.
const std::set<std::string>& knownReasoningEfforts();
// The trimmed id when it is a model id (1 to 127 of [A-Za-z0-9._:/-], the
// first a letter or digit), else "".
std::string safeModelID(std::string_view model);
// The trimmed arg when it is a model argument (1 to 64 of [A-Za-z0-9 ._():-],
// the first a letter or digit), else "".
std::string safeModelArg(std::string_view arg);
// The value put into the model flag: the arg of the first entry with this
// exact id (checked; "" when invalid), else the model itself.
std::string modelRenderValue(std::string_view model, const HarnessAdapterManifest& m);
// Where `flag` stands in `command` as a whole, space-delimited piece, or -1.
long flagRenderIndex(std::string_view command, std::string_view flag);
// The command with the model flag for `model`: unchanged when either is
// invalid, when the flag is already there, or when an arg with a space would
// go into a template that does not quote it; the default model's flag is
// replaced in place.
std::string applyModelFlag(std::string_view command, std::string_view model, const HarnessAdapterManifest& m);
// The lower-cased effort when it is a known name and one of the manifest's
// levels, else "".
std::string normalizedReasoningEffort(std::string_view effort, const HarnessAdapterManifest& m);
// The effort names a model accepts.
std::vector<std::string> reasoningLevelsFor(std::string_view model, std::string_view provider,
                                            const HarnessAdapterManifest& m);
std::string normalizedRunReasoningEffort(std::string_view model, std::string_view provider, std::string_view effort,
                                         const HarnessAdapterManifest& m);
// The command with the effort flag (for "agy", the effort suffix of a quoted
// Gemini model name is replaced instead).
std::string applyReasoningEffort(std::string_view command, std::string_view effort, const HarnessAdapterManifest& m);

}  // namespace harness
