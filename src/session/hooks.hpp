#pragma once
// Registration points through which the session layer reaches subsystems
// that are built on top of it (the notifier, lifecycle posts, the run
// ledger). The session layer may not include their headers; they fill these
// slots at start-up instead. Every slot has a harmless default, so sessions
// work on their own (tests, tools) before anything is registered.
//
// Slots are set once during start-up, before sessions exist, and only read
// afterwards.
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace session {

class Session;
class Manager;

struct SessionHooks {
  // The notifier resolves the session's open attention events (typed input).
  std::function<void(const std::string& sessionId)> resolveAttention;
  // Lifecycle posts: event ("session_start", "session_resume",
  // "session_end"), workspace, session id, shell.
  std::function<void(const std::string& event, const std::string& workspace, const std::string& sessionId,
                     const std::string& shell)>
      emitLifecycle;
  // The notifier's count of approvals raised for a session, written into the
  // run ledger's close line.
  std::function<int64_t(const std::string& sessionId)> approvalCount;
  // Called once by every new Manager: installs the notifier's session
  // callbacks and starts the watchers that live above the session layer.
  std::function<void(Manager& m)> onNewManager;
};

// The process-wide slots.
SessionHooks& sessionHooks();

}  // namespace session
