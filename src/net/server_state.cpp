// The connection table's rules: caps per peer and in all, the oldest
// connection still waiting for a request closed to make room, and a head
// deadline that shortens as room runs out.
#include "net/server_state.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>

namespace net::detail {

namespace asio = boost::asio;

void ServerState::setDeadline(uint64_t id, std::optional<std::chrono::steady_clock::time_point> d) {
  std::lock_guard lk(mu);
  auto it = conns.find(id);
  if (it != conns.end()) it->second.deadline = d;
}

void ServerState::setIdle(uint64_t id, bool waiting) {
  std::lock_guard lk(mu);
  auto it = conns.find(id);
  if (it == conns.end()) return;
  // Waiting already (since its accept): it keeps its place in the order.
  if (waiting && it->second.idleSeq) return;
  if (it->second.idleSeq) idle.erase(it->second.idleSeq);
  it->second.idleSeq = 0;
  if (waiting && !it->second.evicted) {
    it->second.idleSeq = nextIdleSeq++;
    idle[it->second.idleSeq] = id;
  }
}

void ServerState::eraseLocked(uint64_t id) {
  auto it = conns.find(id);
  if (it == conns.end()) return;
  if (it->second.idleSeq) idle.erase(it->second.idleSeq);
  if (it->second.evicted && evicting > 0) --evicting;
  if (it->second.counted) {
    auto p = perPeer.find(it->second.peer);
    if (p != perPeer.end() && --p->second == 0) perPeer.erase(p);
  }
  conns.erase(it);
}

void ServerState::forgetFd(uint64_t id, bool hijacked) {
  std::lock_guard lk(mu);
  auto it = conns.find(id);
  if (it == conns.end()) return;
  it->second.fd = -1;
  it->second.deadline.reset();
  if (hijacked) it->second.hijacked = true;
  if (it->second.idleSeq) idle.erase(it->second.idleSeq);
  it->second.idleSeq = 0;
}

bool ServerState::rekey(uint64_t id, const std::string& peer) {
  std::lock_guard lk(mu);
  auto it = conns.find(id);
  if (it == conns.end()) return false;
  if (it->second.counted && it->second.peer == peer) return true;
  size_t& mine = perPeer[peer];
  if (mine >= opts.maxPerPeer) return false;
  ++mine;
  if (it->second.counted) {
    auto p = perPeer.find(it->second.peer);
    if (p != perPeer.end() && --p->second == 0) perPeer.erase(p);
  }
  it->second.peer = peer;
  it->second.counted = true;
  return true;
}

std::shared_ptr<QueuedWork> ServerState::queueWork(const std::string& peer, int fd, std::function<void()> retry) {
  std::lock_guard lk(mu);
  size_t& mine = queued[peer];
  if (mine >= opts.maxQueuedPerPeer) {
    if (!stopping) parked[peer].push_back(std::move(retry));
    return nullptr;
  }
  ++mine;
  return std::make_shared<QueuedWork>(*this, peer, fd);
}

void QueuedWork::leave() {
  if (std::exchange(left_, true)) return;
  std::function<void()> next;
  {
    std::lock_guard lk(st_.mu);
    auto it = st_.queued.find(peer_);
    if (it != st_.queued.end() && --it->second == 0) st_.queued.erase(it);
    if (auto p = st_.parked.find(peer_); p != st_.parked.end()) {
      next = std::move(p->second.front());
      p->second.pop_front();
      if (p->second.empty()) st_.parked.erase(p);
    }
  }
  if (next) next();
}

bool QueuedWork::start() {
  leave();
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  return !(::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)));
}

// The full deadline while the table and the peer's share are at most half
// full, shorter as either fills, so held connections turn over faster
// exactly when room is scarce.
std::chrono::milliseconds ServerState::headTimeout(const std::string& peer) {
  return scaledTimeout(peer, opts.headerTimeout);
}

std::chrono::milliseconds ServerState::scaledTimeout(const std::string& peer, std::chrono::milliseconds full) {
  std::lock_guard lk(mu);
  double load = double(conns.size()) / double(opts.maxConnections);
  auto p = perPeer.find(peer);
  if (p != perPeer.end()) load = std::max(load, double(p->second) / double(opts.maxPerPeer));
  if (load <= 0.5) return full;
  double factor = std::max(0.05, (1.0 - std::min(load, 1.0)) * 2.0);
  auto scaled = std::chrono::milliseconds(static_cast<int64_t>(double(full.count()) * factor));
  return std::max(std::min(full, std::chrono::milliseconds(1000)), scaled);
}

uint64_t ServerState::admit(int fd, const std::string& peer) {
  std::lock_guard lk(mu);
  // A front end's hop to this host comes from loopback, as any local
  // client's connection does: it is counted once its head says for whom
  // (rekey), so a local process holding many connections never takes the
  // front end's clients' room. The table's total and its eviction of the
  // oldest connection still waiting for a head bound those meanwhile.
  const bool deferred = defersLoopback() && loopbackAddress(peer);
  size_t* mine = deferred ? nullptr : &perPeer[peer];
  bool room = deferred || *mine < opts.maxPerPeer;
  if (room && conns.size() - evicting >= opts.maxConnections) {
    // The table is full: the connection that has waited longest without
    // sending a request makes room. Over a cap with nothing to evict, the
    // peer hears so at once; waiting for a slot would let a few slow
    // clients stop every other client's accept.
    room = false;
    if (!idle.empty()) {
      auto victim = idle.begin();
      auto it = conns.find(victim->second);
      idle.erase(victim);
      if (it != conns.end()) {
        it->second.idleSeq = 0;
        it->second.evicted = true;
        ++evicting;
        if (it->second.fd >= 0) ::shutdown(it->second.fd, SHUT_RDWR);
        room = true;
      }
    }
  }
  if (!room) {
    if (mine && *mine == 0) perPeer.erase(peer);
    return 0;
  }
  uint64_t id = nextId++;
  if (mine) ++*mine;
  auto& slot = conns[id] = ConnSlot{fd, false, std::nullopt, peer};
  slot.counted = !deferred;
  // Waiting for its first request from the moment it is accepted (a TLS
  // handshake included).
  slot.idleSeq = nextIdleSeq++;
  idle[slot.idleSeq] = id;
  return id;
}

std::string peerKey(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped())
      return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" + std::to_string(ep.port());
    return "[" + v6.to_string() + "]:" + std::to_string(ep.port());
  }
  return a.to_string() + ":" + std::to_string(ep.port());
}

std::string addressOf(std::string_view hostPort) {
  std::string_view h = hostPort;
  if (h.starts_with("[")) {
    auto close = h.find(']');
    if (close == std::string_view::npos) return "";
    h = h.substr(1, close - 1);
  } else {
    auto colon = h.rfind(':');
    if (colon == std::string_view::npos) return "";
    h = h.substr(0, colon);
  }
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(h), ec);
  if (ec) return "";
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

bool loopbackAddress(const std::string& a) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(a, ec);
  return !ec && ip.is_loopback();
}

// What memory and the descriptor limit allow, never fewer than a few
// hundred. An idle plain connection costs a socket and well under 4 KiB.
size_t defaultMaxConnections() {
  size_t byFiles = 1024;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) byFiles = static_cast<size_t>(rl.rlim_cur);
  // Sessions, logs and stores need descriptors of their own.
  size_t reserve = std::max<size_t>(256, byFiles / 8);
  size_t files = byFiles > reserve + 256 ? byFiles - reserve : 256;
  long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  size_t byMemory =
      (pages > 0 && page > 0) ? static_cast<size_t>(pages) * static_cast<size_t>(page) / (64 * 1024) : 65536;
  return std::clamp<size_t>(std::min(files, byMemory), 256, 1u << 20);
}

}  // namespace net::detail
