/*
 * Builds the argument vector for one harness tool run, going through wsl.exe for marked paths, and
 * hands it to util::runProcess with the caller's deadline and the shared output cap.
 */
#include "harness/cli_run.hpp"

#include "harness/registry_host.hpp"

namespace harness {

util::ProcessResult runHarnessCLI(const std::string& path, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit, bool merge) {
  util::ProcessOptions o;
  if (path.starts_with("wsl:")) {
    std::string wsl = lookPathForSessions("wsl.exe");
    if (wsl.empty()) {
      // Reported as a start error, so no process is created.
      util::ProcessResult r;
      r.startError = "wsl.exe is not on the PATH";
      return r;
    }
    o.argv = {wsl, "-e", path.substr(4)};
  } else {
    o.argv = {path};
  }
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = limit;
  o.outputCap = kHarnessToolOutputCap;
  o.mergeStderr = merge;
  return util::runProcess(o);
}

}  // namespace harness
