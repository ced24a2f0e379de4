#include "agent/word_flags.hpp"

#include "agent/word_help.hpp"
#include "util/flagset.hpp"
#include "util/strings.hpp"

namespace agent {

std::vector<UsageFlag> usageFlags(std::string_view usage) {
  std::vector<UsageFlag> out;
  for (auto& line : util::split(usage, "\n")) {
    auto words = util::fields(line);
    if (words.empty() || !(words[0] == "usage:" || words[0] == "agent" || words[0].starts_with("["))) continue;
    for (size_t i = 0; i < words.size(); ++i) {
      std::string w = words[i];
      while (w.starts_with("[")) w.erase(0, 1);
      if (!w.starts_with("--") || w.size() < 3) continue;
      bool closed = w.ends_with("]");
      std::string name = w.substr(2, w.find_first_of("]=|") - 2);
      bool value = !closed && i + 1 < words.size() && !words[i + 1].starts_with("[") &&
                   !words[i + 1].starts_with("-") && words[i + 1] != "|";
      bool seen = false;
      for (auto& f : out) seen = seen || f.name == name;
      if (!seen && !name.empty()) out.push_back({name, value});
    }
  }
  return out;
}

std::optional<int> checkWordFlags(std::string_view word, std::vector<std::string>& args, bool keepTerminator,
                                  std::string& diag) {
  const WordHelp* help = findWordHelp(word);
  if (!help) return std::nullopt;
  util::FlagSet fs("agent " + std::string(word));
  for (const auto& f : usageFlags(help->usage)) {
    if (f.takesValue) fs.stringFlag(f.name, "", "");
    else fs.boolFlag(f.name, false, "");
  }
  std::string parsed;
  if (fs.parseInterspersed(args, parsed) == util::FlagSet::Outcome::Ok) {
    if (!keepTerminator && fs.terminator() >= 0) args.erase(args.begin() + fs.terminator());
    return std::nullopt;
  }
  // The parser's first line names what is wrong; the word's usage follows.
  std::string first = parsed.substr(0, parsed.find('\n'));
  diag = "agent " + std::string(word) + ": " + first + "\n" + wordUsage(word).value_or("");
  return 2;
}

}  // namespace agent
