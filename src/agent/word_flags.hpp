#pragma once
// The flags each word takes are the ones its usage shows, and every word's
// arguments are checked against them with the one flag parser
// (util/flagset.hpp) before anything runs: a flag the word does not define
// is an error that names it and prints the word's usage, and the word does
// nothing. Flags may stand before or after the positional words.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

struct UsageFlag {
  std::string name;  // without dashes
  bool takesValue = false;
  bool operator==(const UsageFlag&) const = default;
};

// The flags a usage text shows on its usage lines (those that start with
// "usage:", "agent" or "["): "--name" followed by a placeholder takes a
// value ("[--tail N]"), one closed by "]" or followed by another flag or
// the end of the line takes none ("[--json]").
std::vector<UsageFlag> usageFlags(std::string_view usage);

// Checks a known word's arguments. On success the arguments are left for
// the word's handler in their order, each flag written as "--name" (and
// its value as the next word; a boolean set false left out), with the "--"
// that ended the flags taken out unless `keepTerminator` (a handler that
// parses its flags itself needs it); on a
// flag the word does not define (or a flag without its value) the exit
// status 2, with the error and the word's usage in `diag`.
std::optional<int> checkWordFlags(std::string_view word, std::vector<std::string>& args, bool keepTerminator,
                                  std::string& diag);

}  // namespace agent
