#pragma once
// The run and harness record of a session: what it runs and for whom (title,
// workspace, launch line, harness, provider, model, effort, role, home, the
// transcript it writes), the task seed of an agent run and how its console
// last ended. The snapshot files persist it; listings, cards and hooks read
// it. The record owns its lock (a leaf in the session's lock order): every
// operation takes it briefly and calls nothing outside the record.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "session/lock_order.hpp"
#include "util/clock.hpp"

namespace session {

// A copy of the record; the names follow the snapshot file's keys.
struct RunInfo {
  std::string title;
  std::string workspace;
  std::string run;  // the launch line a revival types
  std::string provider;
  std::string harnessId;
  std::string model;
  std::string effort;
  uint64_t runtimeRev = 0;  // moves with every runtime (model, effort) change
  std::string role;
  std::string home;         // as stored; see homeValue
  bool homeManual = false;  // set by hand: the home policy no longer changes it
  std::string parentRunId;
  std::string transcriptPath;
  std::string taskState;
  std::string taskSubmitSource;
  util::WallTime taskSubmittedAt{};
  std::string taskPrompt;
  // A sign-in session: its launch line ran the harness's sign-in once, and
  // a revival never types it again (a repeated sign-in may sign the user out).
  bool signIn = false;
  // The harness this session launched was seen running and then gone while
  // the shell stayed: the user ended it, and a revival starts the shell alone.
  bool harnessEnded = false;
  // Not stored: the conversation the last snapshot guessed was the
  // session's (it had none of its own on record), so no other session takes
  // it as well.
  std::string guessedConversation;
  std::string exitReason;
  std::string exitDetail;
  int exitCode = 0;

  // A Hermes session: harness "hermes" or a provider containing "hermes".
  bool isHermes() const;
  // A harness whose screen names its model or effort (Hermes, Claude, Gemini).
  bool screenNamesRuntime() const;
};

// The runtime part of the record.
struct RuntimeState {
  std::string model;
  std::string effort;
  uint64_t rev = 0;
};

class RunRecord {
 public:
  RunRecord() = default;
  RunRecord(const RunRecord&) = delete;
  RunRecord& operator=(const RunRecord&) = delete;

  RunInfo get() const;
  std::string title() const;
  std::string workspace() const;
  std::string provider() const;
  std::string transcriptPath() const;
  RuntimeState runtime() const;
  // These three are read for every chunk of output the emulator parses:
  // kept beside the fields as they change, they take no lock.
  bool providerKnown() const { return flags_.load(std::memory_order_acquire) & kProviderKnown; }
  bool isHermes() const { return flags_.load(std::memory_order_acquire) & kHermes; }
  bool screenNamesRuntime() const { return flags_.load(std::memory_order_acquire) & kNamesRuntime; }
  // (exit reason, exit detail, exit code) of the console's last end.
  std::tuple<std::string, std::string, int> exitInfo() const;
  // The home after normalizeHome, "both" when empty.
  std::string homeValue() const;

  // Changes the record in one step (restores, tests): `f` gets the fields
  // and must not call back into the session.
  template <class F>
  void update(F&& f) {
    std::lock_guard lk(mu_);
    f(info_);
    refreshFlags();
  }

  // Harness id (cleaned; also sets the provider), model, role and parent run
  // id (trimmed; empty leaves the field; cut at a character boundary).
  // Recomputes the home under `policy` unless it was set by hand.
  void setIdentity(std::string_view policy, const std::string& harnessId, const std::string& model,
                   const std::string& role, const std::string& parentRunId);
  // Trimmed; empty changes nothing; otherwise cut at a character boundary.
  void setTaskPrompt(std::string_view text);
  // The task seed state of an agent run; `stamp` also sets the submit time.
  void setTaskSeedState(std::string_view state, std::string_view source, bool stamp);
  void setTitle(std::string title);
  void setWorkspace(std::string workspace);
  void setEffort(std::string effort);
  // The home by hand (already normalised; empty is ignored).
  void setHome(std::string home);
  void setTranscriptPath(std::string path);
  void markSignIn();
  void setGuessedConversation(std::string id);
  // What a look at the console found: a program running under its shell, or
  // the shell alone. The shell alone after the harness was seen, or once the
  // console is `settled` (past any launch's start), means the harness ended;
  // a program running means it did not (any more). Returns harnessEnded.
  bool noteHarnessPresence(bool running, bool settled);
  // A new console generation: the harness is yet to be seen in it.
  void newConsoleGeneration();
  // A provider recognised on the screen, unless one is known by then.
  void setProviderIfEmpty(std::string provider);
  // Clears the transcript path when `matches` accepts it; true when cleared.
  template <class F>
  bool clearTranscriptPathIf(F&& matches) {
    std::lock_guard lk(mu_);
    if (!matches(std::string_view(info_.transcriptPath))) return false;
    info_.transcriptPath.clear();
    return true;
  }
  void setExit(std::string reason, std::string detail, int code);
  // A model or effort read from the harness (empty leaves a field): the new
  // runtime state when something changed. A Hermes launch line takes the
  // model, so a revival relaunches with it.
  std::optional<RuntimeState> setRuntime(const std::string& model, const std::string& effort);

 private:
  static constexpr unsigned kProviderKnown = 1, kHermes = 2, kNamesRuntime = 4;
  // Under mu_, after the harness or the provider changed.
  void refreshFlags();

  mutable RankedMutex mu_{LockRank::record};
  RunInfo info_;
  // The harness was seen running in the current console generation.
  bool harnessSeen_ = false;
  std::atomic<unsigned> flags_{0};
};

}  // namespace session
