/*
 * Runs git as a child process and reduces its result to output, a success flag and an error text.
 * Both public calls go through one helper that sets the environment, the time limit and the output
 * cap, and differ in how they treat standard error and early stopping. The path of the git program
 * is looked up on first use and shared by later runs.
 */
#include "files/git_runner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "files/roots.hpp"
#include "util/env.hpp"
#include "util/process_run.hpp"
#include "util/strings.hpp"

namespace files {

namespace {

bool isExistingFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string lookPath(const std::string& name) {
  for (auto& dir : util::split(env::get("PATH"), ":")) {
    // An empty PATH entry stands for the current folder, by Unix convention.
    std::string d = dir.empty() ? "." : dir;
    std::string p = d + "/" + name;
    if (isExistingFile(p) && ::access(p.c_str(), X_OK) == 0) return absClean(p);
  }
  return "";
}

// The agent's environment without anything that could make git wait for a
// person: no terminal prompt, no askpass helper; C locale for parsing.
std::vector<std::string> gitEnv() {
  std::vector<std::string> out;
  for (auto& kv : env::environ()) {
    std::string_view name = std::string_view(kv).substr(0, kv.find('='));
    // Inherited values go first, because with a name present twice a lookup could find the old one
    // instead of the value added below.
    if (name == "GIT_ASKPASS" || name == "SSH_ASKPASS" || name == "GIT_TERMINAL_PROMPT" || name == "LC_ALL" ||
        name == "SSH_ASKPASS_REQUIRE")
      continue;
    out.push_back(kv);
  }
  out.push_back("GIT_TERMINAL_PROMPT=0");
  out.push_back("LC_ALL=C");
  return out;
}

util::ProcessResult run(GitDeadline deadline, const std::string& dir, const std::vector<std::string>& args, bool merge,
                        size_t stopAfter = 0) {
  util::ProcessOptions o;
  o.argv = {gitExePath(), "-C", dir};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = gitEnv();
  o.newSession = true;
  o.mergeStderr = merge;
  o.outputCap = 64u << 20;
  // A caller's limit replaces the general cap of 64 MiB and makes reaching it a reason to stop
  // git.
  if (stopAfter > 0) {
    o.outputCap = stopAfter;
    o.stopAtCap = true;
  }
  // The deadline is a point in time, so several runs given the same one share what is left of it.
  // Once it has passed, the timeout is still 1 ms, never zero or negative.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  o.timeout = left.count() > 0 ? left : std::chrono::milliseconds(1);
  return util::runProcess(o);
}

std::string runnerError(const util::ProcessResult& r) {
  if (!r.started) return r.startError;
  if (r.timedOut) return "signal: killed";
  if (r.signal) return "signal: " + std::to_string(r.signal);
  return "exit status " + std::to_string(r.exitCode);
}

}  // namespace

std::string gitExePath() {
  static std::once_flag once;
  static std::string path;
  std::call_once(once, [] {
    std::string v(util::trimSpace(env::get("TARVIK_GIT_EXE")));
    if (!v.empty()) {
      std::string a = absClean(v);
      if (!a.empty() && isExistingFile(a)) {
        path = a;
        return;
      }
    }
    std::string found = lookPath("git");
    path = found.empty() ? "git" : found;
  });
  return path;
}

GitOutput runGit(GitDeadline deadline, const std::string& dir, const std::vector<std::string>& args) {
  auto r = run(deadline, dir, args, false);
  GitOutput g;
  g.out = std::move(r.out);
  g.ok = r.ok();
  if (!g.ok) {
    std::string err(util::trimSpace(r.err));
    // Git's own words are used only after a normal non-zero exit. After a timeout or a signal,
    // standard error may be partial, so the runner's text says what ended the run.
    g.error = (r.started && !r.timedOut && r.signal == 0 && r.exitCode != 0 && !err.empty()) ? err : runnerError(r);
  }
  return g;
}

GitOutput runGitCombined(GitDeadline deadline, const std::string& dir, const std::vector<std::string>& args,
                         size_t stopAfter) {
  auto r = run(deadline, dir, args, true, stopAfter);
  GitOutput g;
  g.out = std::move(r.out);
  g.ok = r.ok() || r.stoppedAtCap;
  if (!g.ok) {
    // The output was moved out of r above, so the message is taken from g.out, which holds both
    // streams.
    g.error = (r.started && !r.timedOut && r.signal == 0 && r.exitCode != 0) ? std::string(util::trimSpace(g.out))
                                                                             : runnerError(r);
  }
  return g;
}

}  // namespace files
