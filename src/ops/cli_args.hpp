#pragma once
// Small readers of command-line words shared by the operator commands.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ops {

// The value of a named option: the word after the first `name` that has one,
// or the text after "name=" — whichever comes first. (value, found).
std::pair<std::string, bool> cliArgValue(const std::vector<std::string>& args, std::string_view name);
// "--json" is among the words.
bool wantsJSON(const std::vector<std::string>& args);
// The owner token as an extra secret for redaction (none when unset).
std::vector<std::string> redactionSecrets();
// The owner token ("" when none is configured).
std::string ownerToken();
// Writes to standard output / error and flushes.
void writeOut(const std::string& s);
void writeErr(const std::string& s);

}  // namespace ops
