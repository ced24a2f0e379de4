#pragma once
// The table of the terminal sessions this process hosts. One Manager per
// process; it hands out ids ("s" + counter), enforces the session limit
// (creations still starting their consoles count), and keeps the pointer to
// the session a client last marked as active.
//
// Lock order: the manager's mu, then activeMu. A session's mu is never taken
// while the manager's mu is held.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/event_loop.hpp"
#include "net/ticker.hpp"
#include "session/session.hpp"
#include "util/result.hpp"

namespace session {

inline constexpr int kMaxSessions = 32;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  std::mutex mu;  // guards sessions, seq, pending
  std::map<std::string, SessionPtr> sessions;
  uint64_t seq = 0;
  std::mutex activeMu;  // guards activeSid, activeRev
  std::string activeSid;
  uint64_t activeRev = 0;
  int pending = 0;

  // Starts a console running `shell` in `workspace` (the user's home folder
  // when empty) with the child environment sessionEnv(id, env). Cols/rows of
  // zero or less become 120/30. The run line is stored, never typed.
  util::Result<SessionPtr> Create(const std::string& shell, const std::string& title, const std::string& workspace,
                                  const std::string& run, int16_t cols, int16_t rows,
                                  const std::map<std::string, std::string>& env = {});
  // Map lookup; the id is not trimmed.
  SessionPtr Get(const std::string& id);
  // Every session, live and archived, in no particular order.
  std::vector<SessionPtr> List();
  // Takes the session out of the map, marks it removed, deletes its snapshot
  // file, writes its ledger close entry and lifecycle end, closes its console
  // and ends its attached clients' streams.
  void Remove(const std::string& id);
  // Remove for a session refused as it was created: its run never began, so
  // the run ledger gets no close entry for it.
  void Discard(const std::string& id);

  // Set by the durable host's persistence: a new session must be written to
  // disk before it is reported created.
  std::atomic<bool> keepsSessions{false};

  // Marks a session as the active one: (new revision, true), or (0, false)
  // for an empty or unknown id.
  std::pair<uint64_t, bool> setActiveSession(const std::string& id);
  std::pair<std::string, uint64_t> activeSessionSnapshot();

  // The notifier's session callbacks: provider (Provider trimmed, else the
  // provider guessed from Run and Shell) and name (Title trimmed); empty for
  // an unknown id.
  std::string providerFor(const std::string& id);
  std::string nameFor(const std::string& id);

  // Runs `fn` on a worker after `first`, then again after the wait each run
  // returns (none: after the next poke), for the manager's life: a timer on
  // the manager's loops waits in between, so a watcher holds no thread.
  // Stopped, and a run under way waited for, when the manager goes.
  std::shared_ptr<net::Ticker> startTicker(std::chrono::milliseconds first,
                                           std::function<std::optional<std::chrono::milliseconds>()> fn);

  // Enters a session built elsewhere (restore) under mu; raises seq past a
  // numeric id. Returns false when the id is taken.
  bool adopt(SessionPtr s);

  // BEGIN input block (session_resize.cpp)
  // The resize settle watcher's pass: ends held-back repaints once the
  // console is quiet or their deadline passed; the wait before the next
  // pass (a resize's signal brings it forward).
  std::chrono::milliseconds settleReprints();
  // END input block

  // Test hook: replaces the console starter (argv, dir, cols, rows, env).
  using ConsoleStarter = std::function<util::Result<PtyPtr>(const std::vector<std::string>&, const std::string&, int,
                                                            int, const std::vector<std::string>&)>;
  ConsoleStarter startConsole;
  // Test hook: what the sessions this manager makes or restores start with
  // (a test's seams).
  SessionOptions newSessions;

  // The event loops that read the sessions' consoles and run their attached
  // clients and the watchers' timers: the process's own pool for the
  // process's manager (NewManager with it), else started on first use and
  // stopped and joined when the manager goes.
  net::LoopPool& loops();
  // The sweep that compresses what the parse turns left of the sessions'
  // output rings: one timer for the host, on the pool's bulk loop.
  std::shared_ptr<RingSweeper> ringSweeper();

 private:
  friend std::shared_ptr<Manager> NewManager(net::LoopPool* loops);
  explicit Manager(net::LoopPool* loops);
  std::mutex watchMu_;
  std::vector<std::shared_ptr<net::Ticker>> watchers_;
  std::once_flag loopsOnce_;
  std::unique_ptr<net::LoopPool> loops_;
  net::LoopPool* sharedLoops_ = nullptr;  // not ours: outlives the manager
  std::once_flag sweeperOnce_;
  std::shared_ptr<RingSweeper> sweeper_;
};

using ManagerPtr = std::shared_ptr<Manager>;

// Makes the empty table and starts its watchers (resize settling here; the
// notifier's watchers through SessionHooks::onNewManager). `loops`: a pool
// that outlives the manager (the process's) to run on instead of one of its
// own.
ManagerPtr NewManager(net::LoopPool* loops = nullptr);

// The provider of a session for callbacks: the recorded provider trimmed,
// else guessed from the launch line and the shell.
std::string providerOf(const Session& s);

// The user's home folder, or "" when it cannot be found.
std::string userHomeDir();
// Why a requested workspace cannot be used ("workspace does not exist: ...",
// "... is not a folder", "... must be an absolute path"); "" when it can,
// or when it is blank (the home folder). Session creation starts a console
// whose workspace has a problem in the home folder instead.
std::string workspaceProblem(std::string_view workspace);

}  // namespace session
