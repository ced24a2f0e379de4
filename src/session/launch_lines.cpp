#include "session/launch_lines.hpp"

#include "harness/builtin_table.hpp"
#include "util/strings.hpp"

namespace session {

namespace {
constexpr std::string_view kHermesModel = "glm-5.2";
constexpr std::string_view kHermesArgs = "-m {{model}} --provider custom:zai-coding";
}  // namespace

std::string providerLaunchCommand(std::string_view provider) {
  if (provider == "codex" || provider == "openai") return "codex";
  if (provider == "claude") return "claude";
  if (provider == "gemini") return "gemini";
  if (provider == "grok") return "grok --no-alt-screen";
  if (provider == "ollama") return "ollama";
  if (provider == "hermes") { return "hermes " + util::replaceAll(kHermesArgs, "{{model}}", kHermesModel); }
  return "";
}

std::string revivalLaunchLine(const RunInfo& rec) {
  // A record written before sign-in sessions were marked still names its
  // sign-in command: that is never typed again either.
  if (rec.signIn || rec.harnessEnded || harness::isSignInCommand(rec.run)) return "";
  return rec.run.empty() ? providerLaunchCommand(rec.provider) : rec.run;
}

}  // namespace session
