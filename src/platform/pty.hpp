#pragma once
// The pseudo console of a terminal session: a POSIX pty whose slave side is
// the controlling terminal of a child in its own session. The agent reads
// the child's output from the non-blocking master, writes its input there,
// resizes the grid, learns the exit status and tears the whole process tree
// down on close (every process of the child's session and every descendant,
// since an interactive shell puts each job in a process group of its own).
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace platform {

// How the console's child ended.
struct PtyExit {
  int code = 0;                // exit status; the negated signal number for a child ended by a signal
  bool known = false;          // the child has ended and `code` is final
  int signal = 0;              // the terminating signal, 0 for a normal exit
  bool closedByAgent = false;  // close() ran before the child had ended on its own
};

// What a console is started with beyond its command line.
struct PtyStart {
  // A descriptor (the caller's, open while the console is) whose readiness
  // stands for the child's exit in place of the child's pidfd, so a caller
  // can raise the exit watch while the child lives; -1: the pidfd. The
  // child's status is still its own.
  int exitWatchFd = -1;
};

class Pty : public std::enable_shared_from_this<Pty> {
 public:
  // Starts argv[0] (looked up on the child's PATH when it holds no "/") in a
  // new session on a fresh pty of cols x rows (120 x 30 for values of zero or
  // less). `dir` is used when it is an absolute path of an existing
  // directory; otherwise the child starts in the HOME of its environment
  // (else "/"), never in the agent's working folder. The child's environment is
  // consoleEnvironment(envOverrides). Errors name the failing step.
  static util::Result<std::shared_ptr<Pty>> start(const std::vector<std::string>& argv, const std::string& dir,
                                                  int cols, int rows, const std::vector<std::string>& envOverrides,
                                                  const PtyStart& options = {});
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // Waits for output and reads at most n bytes (n > 0 on success). Returns an
  // error once the child has ended and its output is drained, or after
  // close().
  util::Result<size_t> read(char* buf, size_t n);
  // Reads at most n bytes of what is already buffered, without waiting; 0
  // when there is nothing (or on any error, which the next read() reports).
  size_t readAvailable(char* buf, size_t n);
  // Reading from an event loop, which must never wait. The descriptors whose
  // readability lets readStep() make progress: the output (the master), the
  // wake-up of close(), and the child's exit (-1 without pidfd support).
  // They belong to the console and stay open while it exists.
  struct WaitFds {
    int output = -1;
    int wake = -1;
    int exit = -1;
  };
  WaitFds waitFds() const { return {master_, wakeR_, exitWatchFd_ >= 0 ? exitWatchFd_ : pidfd_}; }
  enum class ReadStep {
    Data,    // `*got` bytes were read
    Idle,    // nothing buffered; wait for one of the descriptors
    Linger,  // the child has ended and nothing is buffered: its last output
             // may still be on its way; wait for the output for a short
             // quiet spell (lingerTime()), then the console is over
    Ended,   // the console is over (call settleExit() off the loop)
  };
  // One read of at most n bytes without waiting; the same end rules as read().
  ReadStep readStep(char* buf, size_t n, size_t* got);
  // For a reader that reads the output descriptor itself (an event loop's
  // asynchronous read): the step that a read's result stands for, with the
  // same end rules (`n` bytes, 0 at the end of the file, -1 on a failure
  // with `err`).
  ReadStep afterRead(long n, int err);
  // Whether the child is known to have ended (asks the exit descriptor or
  // the process status unless the reader watches the exit itself).
  bool childEnded();
  // For a reader that watches the exit descriptor itself: readStep then
  // stops asking it after every empty read, and the reader reports the
  // child's end with noteChildGone() once the descriptor is readable.
  void exitWatchedByCaller() { exitWatched_.store(true); }
  void noteChildGone() { childGone_.store(true); }
  // Whether the child has really ended, asked of the process status itself
  // (waitid on the exit descriptor, without reaping): a watch's readiness is
  // only a hint. Notes the end as noteChildGone() does.
  bool confirmChildGone();
  static std::chrono::milliseconds lingerTime();
  // After the output ended: waits up to 1 s for the exit status to become
  // readable (blocks; never on a loop).
  void settleExit() { awaitExitBriefly(); }
  // Writes all of `data`, waiting while the pty's input buffer is full.
  // Returns an error after close() or when the child side is gone.
  util::Result<size_t> write(std::string_view data);
  // Writes what fits without waiting; the number of bytes written (0 when
  // the input buffer is full or the console is closed). For short replies
  // that must never hold up the caller.
  size_t tryWrite(std::string_view data);
  // Output the child has written that no read has taken yet (0 once closed).
  size_t unreadBytes() const;
  // Sets the grid (TIOCSWINSZ); the child's foreground job gets SIGWINCH.
  util::Status resize(int cols, int rows);

  // The exit code and whether it is known (a running child gives (0, false)).
  std::pair<int, bool> exitStatus();
  PtyExit exitInfo();

  // Ends the child's process tree (SIGHUP, then SIGKILL after a grace
  // period), reaps the child and releases the pty. Runs once; later calls
  // and concurrent calls return at once. A blocked read() or write() returns.
  void close();
  bool isClosed() const { return closed_.load(); }

  // Whether a running process named `image` (compared without regard to
  // case) descends from the child; the child itself never counts.
  bool hasDescendantImage(std::string_view image) const;

  pid_t pid() const { return pid_; }

 private:
  Pty() = default;
  // Reads the child's status without waiting; reaps it only when `reap`
  // (close() reaps, after the tree is gone). True when the code is known.
  bool pollExitLocked(bool reap);
  // After the console's output ended: waits up to 1 s for the child's exit
  // status to become readable.
  void awaitExitBriefly();

  pid_t pid_ = -1;
  int master_ = -1;
  int pidfd_ = -1;  // -1 when pidfd_open is not available
  int exitWatchFd_ = -1;
  int wakeR_ = -1;  // close() writes to wakeW_ to release blocked calls
  int wakeW_ = -1;
  std::atomic<bool> closed_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> childGone_{false};  // the read side saw the child end
  std::atomic<bool> exitWatched_{false};
  size_t drained_ = 0;  // bytes read after the child ended

  std::mutex exitMu_;
  PtyExit exit_;
  bool reaped_ = false;
};

// Whether an entry of the agent's own environment describes only the seat it
// was started from: the terminal multiplexer around it (TMUX, TMUX_PANE,
// TERM_PROGRAM and its version, screen's STY and WINDOW, a TERM of tmux or
// screen) or the agent's internal settings for its own processes.
bool launcherOnlyEnv(std::string_view entry);

// The child's environment: `base` with `overrides` merged over it
// (mergeProcessEnv), then TERM=xterm-256color and LANG=C.UTF-8 when they are
// missing or empty. `base` is the agent's own environment when omitted; what
// only describes the agent's own seat is left out of it (launcherOnlyEnv).
std::vector<std::string> consoleEnvironment(const std::vector<std::string>& overrides);
std::vector<std::string> consoleEnvironment(const std::vector<std::string>& base,
                                            const std::vector<std::string>& overrides);

// Merges NAME=value lists: entries of `base`, then of `overrides`, in order;
// a later entry of an existing name overwrites that slot (keeping its
// position); entries without a name (no "=", or "=" first) are appended
// unchanged and never matched. Names compare exactly: on this platform Path
// and PATH are two variables. Nothing is removed; NAME= leaves NAME empty.
std::vector<std::string> mergeProcessEnv(const std::vector<std::string>& base,
                                         const std::vector<std::string>& overrides);

}  // namespace platform
