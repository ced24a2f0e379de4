/*
 * Starts this executable again with "selftest", waits for it and reports the result as JSON or as
 * text with a closing summary line. The exit status is 0 on success, 1 when the executable cannot
 * be located or the run fails, and 2 on wrong usage.
 */
#include "ops/cli_test.hpp"

#include "diag/diagnostics.hpp"
#include "ops/cli_args.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/process_run.hpp"

namespace ops {

int runCLITest(const std::vector<std::string>& args) {
  // The first word must be "e2e", so "--json" counts only after it.
  if (args.empty() || args[0] != "e2e") {
    writeErr("usage: agent test e2e [--json]\n");
    return 2;
  }
  std::string exe = util::executablePath();
  if (exe.empty()) {
    writeErr("test e2e: cannot locate the running executable\n");
    return 1;
  }
  util::ProcessOptions opts;
  opts.argv = {exe, "selftest"};
  opts.mergeStderr = true;
  opts.timeout = std::chrono::minutes(5);
  opts.outputCap = 4u << 20;
  auto start = std::chrono::steady_clock::now();
  util::ProcessResult res = util::runProcess(opts);
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  bool ok = res.ok();
  // A child that never started has no output, so its start error is shown instead; both pass
  // through redaction before printing.
  std::string output = diag::redactDiagnostic(res.started ? res.out : res.startError, redactionSecrets());
  if (wantsJSON(args)) {
    writeOut(util::jsonEncode(ordered_json{{"schema", 1}, {"ok", ok}, {"duration_ms", ms}, {"output", output}}) + "\n");
  } else {
    writeOut(output + "E2E ok=" + (ok ? "true" : "false") + " duration=" + std::to_string(ms) + "ms\n");
  }
  return ok ? 0 : 1;
}

}  // namespace ops
