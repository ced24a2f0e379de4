#pragma once
// Small readers of command-line words shared by the operator commands.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util {
class FlagSet;
}

namespace ops {

// The one argument parser of the commands with flags and positional words
// (screen, type, key, expect, smoke): flags before or after the positional
// words. nullopt when parsing went through; else the exit status, after the
// usage (and the error) went to standard error: 0 for a request for help,
// 2 for an error.
std::optional<int> parseCommandFlags(util::FlagSet& fs, const std::vector<std::string>& args);

// The value of a named option: the word after the first `name` that has one,
// or the text after "name=" — whichever comes first. (value, found).
std::pair<std::string, bool> cliArgValue(const std::vector<std::string>& args, std::string_view name);
// "--json" is among the words.
bool wantsJSON(const std::vector<std::string>& args);
// The owner token as an extra secret for redaction (none when unset).
std::vector<std::string> redactionSecrets();
// Writes to standard output / error and flushes.
void writeOut(const std::string& s);
void writeErr(const std::string& s);

}  // namespace ops
