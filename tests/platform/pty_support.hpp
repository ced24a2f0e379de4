#pragma once
// Helpers for tests that drive a real shell in a real pty.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "../util/eventually.hpp"
#include "platform/pty.hpp"
#include "util/files.hpp"

namespace ptytest {

// A bash without start-up files, so the output holds only what a test makes.
inline std::vector<std::string> quietBash() { return {"bash", "--norc", "--noprofile", "-i"}; }

// Closes the pty when a wait overruns, so a blocked read() returns and the
// test fails instead of hanging.
class Watchdog {
 public:
  Watchdog(platform::Pty& p, std::chrono::milliseconds timeout)
      : t_([&p, timeout, this](std::stop_token st) {
          std::unique_lock lk(mu_);
          if (!cv_.wait_for(lk, st, timeout, [] { return false; })) {
            if (!st.stop_requested()) {
              fired_ = true;
              p.close();
            }
          }
        }) {}
  bool fired() const { return fired_; }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::atomic<bool> fired_{false};
  std::jthread t_;
};

// Reads until `needle` appears in the output, the output ends or the timeout
// passes (which closes the pty). The output read so far is kept in `seen`.
inline bool readUntil(platform::Pty& p, const std::string& needle, std::string& seen,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  Watchdog dog(p, timeout);
  char buf[4096];
  while (seen.find(needle) == std::string::npos) {
    auto n = p.read(buf, sizeof buf);
    if (!n) break;
    seen.append(buf, *n);
  }
  return seen.find(needle) != std::string::npos;
}

// Reads until the console's output ends (the read returns an error).
inline bool readToEnd(platform::Pty& p, std::string& seen,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  Watchdog dog(p, timeout);
  char buf[4096];
  for (;;) {
    auto n = p.read(buf, sizeof buf);
    if (!n) return !dog.fired();
    seen.append(buf, *n);
  }
}

// Whether the process runs (exists and is not a zombie).
inline bool processAlive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  // A read of a process that ends meanwhile fails (ESRCH): it is gone.
  std::string stat = util::readFile("/proc/" + std::to_string(pid) + "/stat", 4096).value_or("");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] != 'Z';
}

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return eventually(std::move(pred), timeout);
}

}  // namespace ptytest
