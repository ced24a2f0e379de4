#pragma once
// A WebSocket stream fed by a queue, run on a pool loop: the queue wakes the
// loop when an item arrives, the loop sends what is there, pings the client
// at a fixed interval and ends the stream when the pong does not come, the
// queue closes or the client goes. No thread waits for any of it.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "identity/devices.hpp"
#include "net/loop_websocket.hpp"

namespace api {

struct WsQueueStream {
  // The next frame to send (nullopt when nothing waits); called on the loop.
  std::function<std::optional<std::string>()> next;
  // True once the queue is closed and empty: the stream then ends normally.
  std::function<bool()> drained;
  // Installs the function that wakes the stream (the queue's notifier).
  std::function<void(std::function<void()>)> setWake;
  // Called once on the loop when the stream is over (unsubscribe here).
  std::function<void()> onEnd;
  std::chrono::milliseconds pingEvery{25'000};
  std::chrono::milliseconds pongWait{10'000};
};

// Starts the stream on the connection (its opening frames already queued).
void runWsQueueStream(const std::shared_ptr<net::LoopWs>& conn, WsQueueStream s);

// A device's stream ends when the device loses its token in `registry`
// (where `device` was found): registered with
// the live connections, a revocation closes the connection (1008) and its
// queue (`closeQueue`); a token already gone ends both at once. Returns the
// handle to remove when the stream ends, 0 for a token of no device.
uint64_t endOnRevocation(const std::shared_ptr<identity::IdentityStore>& registry,
                         const std::optional<identity::Device>& device, const std::string& token,
                         const std::shared_ptr<net::LoopWs>& conn, std::function<void()> closeQueue);

}  // namespace api
