/*
 * Shared argument and output helpers for the commands. The readers scan the plain word list
 * without consuming anything, so several can look at the same arguments in turn.
 */
#include "ops/cli_args.hpp"

#include <cstdio>

#include "diag/diagnostics.hpp"
#include "notify/client_token.hpp"
#include "util/flagset.hpp"
#include "util/strings.hpp"

namespace ops {

std::optional<int> parseCommandFlags(util::FlagSet& fs, const std::vector<std::string>& args) {
  std::string diag;
  auto outcome = fs.parseInterspersed(args, diag);
  if (outcome == util::FlagSet::Outcome::Ok) return std::nullopt;
  writeErr(diag);
  return outcome == util::FlagSet::Outcome::Help ? 0 : 2;
}

std::pair<std::string, bool> cliArgValue(const std::vector<std::string>& args, std::string_view name) {
  std::string prefix = std::string(name) + "=";
  for (size_t i = 0; i < args.size(); ++i) {
    // A name that is the last word has no value and is passed over. The next word is taken
    // whatever it looks like: "--out --json" gives "--json", and "--out a --out=b" gives "a".
    if (args[i] == name && i + 1 < args.size()) return {args[i + 1], true};
    if (args[i].starts_with(prefix)) return {args[i].substr(prefix.size()), true};
  }
  return {"", false};
}

bool wantsJSON(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--json") return true;
  return false;
}

std::vector<std::string> redactionSecrets() {
  std::vector<std::string> secrets = diag::reportSecrets();
  // The token this command sends may come from a file the server never reads.
  if (std::string t = notify::clientToken(); !t.empty()) secrets.push_back(t);
  return secrets;
}

void writeOut(const std::string& s) {
  // Written by size, so a zero byte inside the text does not cut it short.
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void writeErr(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

}  // namespace ops
