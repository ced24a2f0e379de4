#pragma once
// Runs a program as a child with an argument vector (posix_spawn, never
// through a shell), feeds it optional input, captures its output up to a cap,
// and kills its whole process group when the deadline passes.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace util {

struct ProcessOptions {
  // argv[0] is the program: a path, or a name looked up on PATH.
  std::vector<std::string> argv;
  // The child's whole environment as "NAME=value"; nullopt inherits ours
  // (through env::environ, so test overrides apply).
  std::optional<std::vector<std::string>> env;
  std::string dir;    // working folder; empty keeps ours
  std::string input;  // written to the child's standard input, then closed
  std::chrono::milliseconds timeout{30000};
  size_t outputCap = 1u << 20;  // per stream; the rest is read and dropped
  // Once standard output holds `outputCap` bytes, nothing more is read and
  // the child's process group is killed: for callers that show only the
  // start of a possibly huge output and must not wait for (or hold) the rest.
  bool stopAtCap = false;
  bool mergeStderr = false;  // standard error into `out`
  // A session of its own (setsid): no controlling terminal, so nothing the
  // child starts can open /dev/tty to prompt; still one process group.
  bool newSession = false;
};

struct ProcessResult {
  bool started = false;
  std::string startError;  // why it could not start
  int exitCode = -1;       // when it exited normally
  int signal = 0;          // when a signal ended it
  bool timedOut = false;   // the deadline passed and the group was killed
  std::string out;
  std::string err;
  bool outTruncated = false;
  bool errTruncated = false;
  bool stoppedAtCap = false;  // `stopAtCap` ended the child; `out` is complete up to the cap

  bool ok() const { return started && !timedOut && signal == 0 && exitCode == 0; }
};

ProcessResult runProcess(const ProcessOptions& opts);

}  // namespace util
