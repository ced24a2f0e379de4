#pragma once
// The root service's supervision: at start, every 60 s and whenever another
// user session becomes the active one on the console, it makes sure the
// durable host, the front end and the mesh node run as the signed-in user.
// It only starts what does not answer; stopping the service leaves them
// running. Every failure goes to "service.log"; nothing stops the service.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "ops/service_guard.hpp"
#include "platform/seat_session.hpp"
#include "platform/user_spawn.hpp"
#include "util/result.hpp"

namespace ops {

// GET /health answers 200 within 600 ms.
bool httpHealthAlive(const std::string& addr);
// A TCP connection succeeds within 300 ms.
bool tcpAlive(const std::string& addr);

struct StackSupervisor {
  std::string agentDir;
  std::string exe;
  // The seams; each defaults to the real thing.
  std::function<UnsafePath()> guard;
  std::function<bool(const std::string& addr)> httpAlive = httpHealthAlive;
  std::function<bool(const std::string& addr)> portAlive = tcpAlive;
  std::function<std::optional<platform::UserAccount>(uid_t)> lookupUser = platform::lookupUser;
  std::function<util::Status(const platform::UserAccount&, const std::string& script, const std::string& dir)> spawn =
      platform::spawnAsUser;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Whether the host has an overlay address for the mesh node to bind to;
  // without one the mesh node is not started (it would only give up).
  std::function<bool()> overlayPresent;
  int probes = 120;
  std::chrono::milliseconds probeInterval{100};

  // One supervision pass for the session; passes never overlap.
  void spawnStack(const platform::SeatSession& s);

 private:
  std::mutex spawnMu_;
};

struct ServiceLoop {
  std::function<std::optional<platform::SeatSession>()> activeSession = platform::activeSeatSession;
  // Waits up to the given time; true once the service is asked to stop.
  std::function<bool(std::chrono::milliseconds)> waitStop;
  std::chrono::milliseconds tick{std::chrono::seconds(60)};
  std::chrono::milliseconds poll{std::chrono::seconds(3)};
};

// Runs until `loop.waitStop` says stop: a pass at start when someone is
// signed in, a pass every tick for the active session, and a pass when the
// active session changes (a console switch or a new sign-in).
void runServiceLoop(StackSupervisor& sup, const ServiceLoop& loop);

}  // namespace ops
