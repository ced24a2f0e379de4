#pragma once
// The durable host's shutdown on an interrupt or terminate signal: the signal
// handlers only wake a watch on the process's loops, which starts a thread
// that flushes the sessions (bounded in time) and ends the process with
// status 0.
#include <chrono>
#include <functional>

namespace agent {

struct SignalFlushOptions {
  std::chrono::milliseconds limit{3000};
  // How the process ends (tests replace it); the default flushes standard
  // output and leaves with _exit, so no static destructor races the threads
  // that are still serving.
  std::function<void(int)> exit;
};

// Installs the SIGINT, SIGTERM and (unless ignored) SIGHUP handlers and the
// watch that waits for the first signal; later signals are not acted upon.
// Call once.
// `flush` answers whether everything was written; the last line says so.
void startSignalFlush(std::function<bool()> flush, SignalFlushOptions opts = {});

}  // namespace agent
