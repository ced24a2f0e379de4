#include "agent/word_flags.hpp"

#include <set>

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

namespace {

// Arguments the parser accepted, each flag written one way: "--name" and,
// for a flag with a value, the value as the next word ("-name=v" becomes
// "--name" "v", "--json=false" is left out), so a handler that looks for
// "--name" finds every spelling the parser let through.
std::vector<std::string> canonicalArgs(const std::vector<std::string>& args, const std::vector<UsageFlag>& flags,
                                       bool keepTerminator) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      if (keepTerminator) out.push_back(a);
      out.insert(out.end(), args.begin() + long(i) + 1, args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      out.push_back(a);
      continue;
    }
    std::string body = a.substr(a[1] == '-' ? 2 : 1);
    auto eq = body.find('=');
    std::string name = body.substr(0, eq);
    bool takesValue = false;
    for (const auto& f : flags)
      if (f.name == name) takesValue = f.takesValue;
    if (takesValue) {
      out.push_back("--" + name);
      out.push_back(eq != std::string::npos ? body.substr(eq + 1) : args[++i]);
    } else {
      // The parser took the value as a boolean; one of its spellings of false.
      static const std::set<std::string> kFalse = {"0", "f", "F", "false", "FALSE", "False"};
      if (eq == std::string::npos || !kFalse.contains(body.substr(eq + 1))) out.push_back("--" + name);
    }
  }
  return out;
}

}  // namespace

std::optional<int> checkWordFlags(std::string_view word, std::vector<std::string>& args, bool keepTerminator,
                                  std::string& diag) {
  const WordHelp* help = findWordHelp(word);
  if (!help) return std::nullopt;
  util::FlagSet fs("agent " + std::string(word));
  const auto flags = usageFlags(help->usage);
  for (const auto& f : flags) {
    if (f.takesValue) fs.stringFlag(f.name, "", "");
    else fs.boolFlag(f.name, false, "");
  }
  std::string parsed;
  if (fs.parseInterspersed(args, parsed) == util::FlagSet::Outcome::Ok) {
    args = canonicalArgs(args, flags, keepTerminator);
    return std::nullopt;
  }
  // The parser's first line names what is wrong; the word's usage follows.
  std::string first = parsed.substr(0, parsed.find('\n'));
  diag = "agent " + std::string(word) + ": " + first + "\n" + wordUsage(word).value_or("");
  return 2;
}

}  // namespace agent
