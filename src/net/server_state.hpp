#pragma once
// Internal to src/net: what one listening server shares with its
// connections (plain or TLS): the table of live connections with their caps
// per peer, the queue of those still waiting for a request head (the oldest
// is closed first when the table is full), and the deadlines a sweep
// enforces on work that runs off the loops.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/event_loop.hpp"
#include "net/server.hpp"

namespace net {

class WorkerPool;

namespace detail {

using tcp = boost::asio::ip::tcp;

// One live connection as the server tracks it (for caps, eviction, stop and
// deadlines of work on a worker).
struct ConnSlot {
  int fd = -1;  // -1 once the connection's owner closed or took it
  bool hijacked = false;
  // A response write on a worker must make progress before
  // this (the sweep shuts the connection down when it passes).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::string peer;
  bool kept = false;     // taken over and still counted until its owner lets go
  bool evicted = false;  // shut down to make room; gone once its loop sees it
  uint64_t idleSeq = 0;  // waiting for a request head since (0: not waiting)
  // Counted against `peer`'s share. A loopback connection of a server that
  // knows front ends is not, until its head says whose it is: the front
  // end's hop for the client it names, else a local client's.
  bool counted = true;
};

class QueuedWork;

struct ServerState;

// Runs an admitted connection on `loop` (plain or TLS).
using ConnStarter = std::function<void(const std::shared_ptr<ServerState>& st, uint64_t id, Loop& loop,
                                       tcp::socket sock, std::string remote, std::string peer)>;

struct ServerState {
  LoopPool* pool = nullptr;
  Loop* home = nullptr;  // accepts, sweeps deadlines
  WorkerPool* workers = nullptr;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<boost::asio::steady_timer> sweep;
  std::unique_ptr<boost::asio::steady_timer> retry;
  Handler handler;
  ServerOptions opts;
  std::string addr;
  ConnStarter starter;
  // TLS: a refused connection is closed without an answer (plain text
  // would mean nothing to a client that speaks TLS first).
  bool tls = false;
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(10)};

  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, ConnSlot> conns;
  std::map<std::string, size_t> perPeer;  // live connections by peer address
  std::map<uint64_t, uint64_t> idle;      // idleSeq -> id, oldest first
  std::map<std::string, size_t> queued;   // handler work waiting for a worker, by peer
  // Requests held on their loops while their peer's work fills its place
  // in the queue, oldest first: each goes on when one of the peer's starts.
  std::map<std::string, std::deque<std::function<void()>>> parked;
  uint64_t nextId = 1;
  uint64_t nextIdleSeq = 1;
  size_t evicting = 0;
  bool stopping = false;
  bool acceptDone = false;
  std::string acceptError;

  bool isStopping() const {
    std::lock_guard lk(mu);
    return stopping;
  }
  void setDeadline(uint64_t id, std::optional<std::chrono::steady_clock::time_point> d);
  // A connection starts (true) or stops (false) waiting for a request head.
  void setIdle(uint64_t id, bool waiting);
  // Forgets a connection; mu held.
  void eraseLocked(uint64_t id);
  // The connection's owner closed it or took its socket: sweeps and stop()
  // leave the descriptor alone from now on.
  void forgetFd(uint64_t id, bool hijacked);
  // Counts the connection as `peer` from now on (a connection not counted
  // yet too); false (nothing changed) when that peer already holds its
  // share.
  bool rekey(uint64_t id, const std::string& peer);
  // A loopback connection here may be a front end's hop for another client.
  bool defersLoopback() const { return !tls && (!opts.forwardSecret.empty() || opts.forwardSecretSource); }
  // A place in the workers' queue for a request of `peer` (whose socket is
  // `fd`). Null when that peer already has opts.maxQueuedPerPeer waiting:
  // `retry` then runs (on the thread where one of them starts) once there
  // is room again.
  std::shared_ptr<QueuedWork> queueWork(const std::string& peer, int fd, std::function<void()> retry);
  // Time a connection of `peer` gets for its next request head.
  std::chrono::milliseconds headTimeout(const std::string& peer);
  // `full`, shortened while the table or the peer's share is more than half
  // full (the head deadline, the wait for the next bytes of a body).
  std::chrono::milliseconds scaledTimeout(const std::string& peer, std::chrono::milliseconds full);
  // Takes a slot in the table for a new connection of `peer` (closing the
  // oldest connection still waiting for a request when the table is full);
  // 0 when there is no room.
  uint64_t admit(int fd, const std::string& peer);
};

// Handler work waiting for a worker: counted for its peer while it waits,
// and dropped when its client has gone before a worker takes it.
class QueuedWork {
 public:
  QueuedWork(ServerState& st, std::string peer, int fd) : st_(st), peer_(std::move(peer)), fd_(fd) {}
  ~QueuedWork() { leave(); }
  QueuedWork(const QueuedWork&) = delete;
  QueuedWork& operator=(const QueuedWork&) = delete;
  // A worker takes it: false when the client has gone meanwhile (a reset,
  // or both directions closed). A client that only closed its sending side
  // still reads its answer.
  bool start();

 private:
  void leave();
  ServerState& st_;  // outlived: the connection that queued this holds it
  std::string peer_;
  int fd_;
  bool left_ = false;
};

class TlsStream;

// The TCP socket under a stream.
inline tcp::socket& lowestOf(tcp::socket& s) { return s; }
tcp::socket& lowestOf(TlsStream& s);

// The peer's address alone, the key of the per-peer cap (an IPv4 peer seen on
// a dual-stack socket counts as itself); "ip:port" / "[v6]:port".
std::string peerKey(const tcp::endpoint& ep);
std::string endpointText(const tcp::endpoint& ep);
// The address part of "ip:port" or "[v6]:port"; "" when it is no address.
std::string addressOf(std::string_view hostPort);
bool loopbackAddress(const std::string& a);
// The total of connections when none was set.
size_t defaultMaxConnections();

// Listens on `addr` and runs every admitted connection through the state's
// starter. Internal: Server::start and startTLS are built on it.
util::Result<std::unique_ptr<Server>> startServer(const std::string& addr, std::shared_ptr<ServerState> st);

}  // namespace detail
}  // namespace net
