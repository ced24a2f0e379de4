#include "ops/cli_args.hpp"

#include <cstdio>

#include "util/diagnostics.hpp"
#include "util/strings.hpp"

namespace ops {

std::pair<std::string, bool> cliArgValue(const std::vector<std::string>& args, std::string_view name) {
  std::string prefix = std::string(name) + "=";
  for (size_t i = 0; i < args.size(); ++i) {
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

std::vector<std::string> redactionSecrets() { return util::reportSecrets(); }

std::string ownerToken() {
  for (const auto& s : redactionSecrets())
    if (!util::trimSpace(s).empty()) return std::string(util::trimSpace(s));
  return "";
}

void writeOut(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void writeErr(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

}  // namespace ops
