#pragma once
// What `agent help` lists and what `agent <word> --help` prints: one line
// of summary and the usage of every word. Asking for help never runs the
// word: it is answered before the word's handler, its session manager or
// anything else that could touch state or the network.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

struct WordHelp {
  const char* word;
  const char* summary;  // one line, no line end
  const char* usage;    // one or more lines, each ending in a line feed
};

// Every word of the table, "help" included, in the order `agent help` lists them.
const std::vector<WordHelp>& wordHelpTable();
const WordHelp* findWordHelp(std::string_view word);
// "--help", "-help" or "-h" among the arguments, before any "--".
bool asksForHelp(const std::vector<std::string>& args);
// The text of `agent help`: the usage line and one line per word.
std::string helpListing();
// The text of `agent <word> --help` (or `agent help <word>`); nullopt for
// an unknown word.
std::optional<std::string> wordUsage(std::string_view word);

}  // namespace agent
