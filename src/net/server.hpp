#pragma once
// The HTTP server every serving role runs. Connections live on a pool of
// event loops and cost no thread while they wait for a request; handlers
// (which may block) run on a bounded pool of workers. Caps on live
// connections (in all and per peer address), a deadline for reading a
// request's header that shortens as the table fills, the oldest connection
// still waiting for its first request dropped to make room when the table is
// full, an idle deadline for a body and one for each write. Event streams
// and WebSockets live as long as their clients keep reading.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "net/http.hpp"
#include "util/result.hpp"

namespace net {

class LoopPool;
class WorkerPool;

struct ServerOptions {
  // Connections held at once; 0 sets it from memory and the descriptor
  // limit. When the table is full the connection that has waited longest for
  // a request head is closed to make room; with none waiting, a new one is
  // answered 503 and closed at once, so accept never stalls behind slow
  // clients.
  size_t maxConnections = 0;
  // Connections served at once for one peer address (loopback included);
  // beyond it, 503 and close. Room for a busy phone and for the tests.
  size_t maxPerPeer = 128;
  // Requests of one peer waiting for a worker at once; the rest wait on
  // their loops until one of the peer's starts (a burst of one peer, a
  // paired device's included, never fills the queue ahead of everyone
  // else's).
  size_t maxQueuedPerPeer = 32;
  // Time allowed to receive a complete request header, counted from the
  // moment the server starts waiting for it (also bounds idle keep-alive).
  // Shorter while the table or the peer's share is more than half full.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(60)};
  // Largest request header accepted (431 beyond it); a single field of 64 KiB
  // or more is refused the same way.
  size_t maxHeaderBytes = 1 << 20;
  // Longest wait for the next bytes of a request body the handler reads; the
  // read fails after it.
  std::chrono::milliseconds bodyIdleTimeout{std::chrono::seconds(30)};
  // Time spent draining a body the handler left unread (after a 401, say)
  // before the connection is closed instead of kept.
  std::chrono::milliseconds drainTimeout{std::chrono::milliseconds(250)};
  // Longest a response write may wait for the client to take more bytes;
  // past it the connection is closed (a client that stops reading never
  // holds a worker or a growing buffer).
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(30)};
  // Handlers run as soon as a request's head is in, before any of its body
  // is read ahead: a proxy's backend then judges the request (a refusal
  // comes at once) while the client is still sending. A handler of such a
  // server that takes a body itself waits for it with whenBodyArrives, so a
  // slow client still holds no worker.
  bool handleAtHead = false;
  // The loops connections live on; null: the process's shared pool.
  LoopPool* loops = nullptr;
  // The workers handlers run on; null: the process's shared pool.
  WorkerPool* workers = nullptr;
  // A front end of ours that forwards its clients here proves it with this
  // secret: a request from a loopback peer whose kForwardedPeerHeader holds
  // "<secret> <ip:port>" is counted (per-peer cap) and seen (remoteAddr) as
  // that client. The header is removed from every request. A loopback
  // request whose header does not prove itself with the secret is refused
  // (503), never served as a local one; from any other peer the header is
  // ignored. Empty (and no source below): nothing is trusted or refused.
  std::string forwardSecret;
  // The same secret read when a request names a client (it changes while
  // the server runs: a hop in front of the durable host knows it by the
  // host's current secret and passes on a client proven to it with that).
  // Used when forwardSecret is empty.
  std::function<std::string()> forwardSecretSource;
};

// The private header a front end of ours puts the client's address in.
inline constexpr const char* kForwardedPeerHeader = "X-Agent-Forwarded-Peer";

class Server {
 public:
  // Listens on "host:port" ("127.0.0.1:0" picks a free port; "[::1]:8080"
  // for IPv6; ":8080" means every address) and serves `handler` on the
  // pool loops. An error when the address is invalid or in use.
  static util::Result<std::unique_ptr<Server>> start(const std::string& addr, Handler handler, ServerOptions opts = {});
  virtual ~Server() = default;  // stops the server

  // The bound address, "127.0.0.1:43123" (the real port when 0 was asked).
  virtual std::string addr() const = 0;
  // Stops accepting, shuts down every open connection (hijacked ones are
  // their owners' business) and waits for the connection threads to end.
  // Idempotent.
  virtual void stop() = 0;
  // Blocks until stop() is called or the listener fails; the listener's error
  // when it failed.
  virtual util::Status wait() = 0;
  // Number of connections being served now (for tests).
  virtual size_t liveConnections() const = 0;
};

// Convenience for roles: start + wait. Returns only on failure or stop.
util::Status listenAndServe(const std::string& addr, Handler handler, ServerOptions opts = {});

}  // namespace net
