/*
 * Splits a launch line into fields and lets the program name in the first one pick the argument
 * shape and id pattern that count; an unlisted program gives false.
 */
#include "session/resume_line.hpp"

#include <string>
#include <vector>

#include <re2/re2.h>

#include "util/strings.hpp"

namespace session {

namespace {
const RE2 kUUID("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
const RE2 kHermesID("^[0-9]{8}_[0-9]{6}_[0-9a-fA-F]{4,16}$");

bool oneOf(const std::string& s, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (s == n) return true;
  return false;
}

// Some field after the first is one of the flags and the field after it
// matches the id pattern.
bool flagWithID(const std::vector<std::string>& f, std::initializer_list<std::string_view> flags, const RE2& id) {
  // The bound keeps f[i + 1] valid: a flag in last place has no id after it. "--resume=ID" is a
  // single field and does not match either.
  for (size_t i = 1; i + 1 < f.size(); i++) {
    for (auto flag : flags) {
      if (util::equalFold(f[i], flag) && RE2::FullMatch(f[i + 1], id)) return true;
    }
  }
  return false;
}
}  // namespace

bool isConversationResumeCommand(std::string_view line) {
  std::vector<std::string> f = util::fields(util::trimSpace(line));
  if (f.size() < 3) return false;
  std::string first = util::toLower(f[0]);
  if (oneOf(first, {"codex", "codex.cmd", "codex.exe"})) {
    // The id must directly follow the subcommand: in "codex --x resume ID", f[1] is "--x" and the
    // line is refused.
    return util::equalFold(f[1], "resume") && RE2::FullMatch(f[2], kUUID);
  }
  if (oneOf(first, {"claude", "claude.cmd", "claude.exe", "gemini", "gemini.cmd", "gemini.exe"})) {
    return flagWithID(f, {"--resume"}, kUUID);
  }
  if (oneOf(first, {"hermes", "hermes.exe", "hermes.bat", "c:\\ai\\tools\\hermes.bat"})) {
    return flagWithID(f, {"--resume", "-r"}, kHermesID);
  }
  return false;
}

}  // namespace session
