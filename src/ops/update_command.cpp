/*
 * Runs the update subcommands and turns their results into output and an exit status: 2 for no
 * arguments, 1 for a refusal, 0 for success. Verify only checks a manifest, while stage and
 * rollback also write under the base state directory. Each branch leaves encoded JSON behind, and
 * the shared tail decides whether to print it.
 */
#include "ops/update_command.hpp"

#include "ops/cli_args.hpp"
#include "ops/update_key.hpp"
#include "ops/update_manifest.hpp"
#include "ops/update_stage.hpp"
#include "util/channel.hpp"
#include "util/json.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"

namespace ops {

int runSecureUpdateCLI(const std::vector<std::string>& args) {
  return runSecureUpdateCLIWithKey(args, pinnedUpdateKey());
}

int runSecureUpdateCLIWithKey(const std::vector<std::string>& args, std::string_view pinnedKey) {
  if (args.empty()) {
    writeErr("usage: agent update verify|stage --manifest path [--json] | rollback --version version [--json]\n");
    return 2;
  }
  const std::string& action = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Returns 1 so that a branch can report and leave in one statement.
  auto failWith = [](const std::string& msg) {
    writeErr("update: " + msg + "\n");
    return 1;
  };
  std::string channel = util::runtimeChannel();
  std::string outJSON;
  if (action == "verify" || action == "stage") {
    auto [manifest, found] = cliArgValue(rest, "--manifest");
    // A flag given with an empty value is refused like an absent one, before any path is built
    // from it.
    if (!found || manifest.empty()) return failWith("--manifest is required");
    if (action == "verify") {
      auto v = verifySignedUpdate(manifest, pinnedKey, channel);
      if (!v) return failWith(v.error());
      outJSON = util::jsonEncode(v->toJSON());
    } else {
      auto r = stageSignedUpdate(manifest, pinnedKey, channel, util::baseStateDir());
      if (!r) return failWith(r.error());
      outJSON = util::jsonEncode(r->toJSON());
    }
  } else if (action == "rollback") {
    auto [version, found] = cliArgValue(rest, "--version");
    if (!found || version.empty()) return failWith("--version is required");
    auto r = requestSignedRollback(version, pinnedKey, channel, util::baseStateDir());
    if (!r) return failWith(r.error());
    outJSON = util::jsonEncode(r->toJSON());
  } else {
    return failWith("unknown update action " + util::goQuote(action));
  }
  // The JSON switch is looked up in the whole argument list, action included, and only after
  // success; failures are plain text on stderr either way.
  if (wantsJSON(args)) writeOut(outJSON + "\n");
  else writeOut("update verified; activation is waiting for the external bootstrap supervisor\n");
  return 0;
}

}  // namespace ops
