#pragma once
// Internal to src/net: what request bodies may hold in memory before their
// handler has judged them. A connection reads a small window of a body
// ahead of its handler (a small body then arrives with its head, and the
// handler never waits for it); the rest is read only once the handler asks
// (after its token check, say). The windows are counted against one budget
// per peer address and one for the process, beside the caps on
// connections: past either, a connection reads nothing ahead, so clients
// that send large bodies without the right to hold no memory for them.
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace net::detail {

class ReadAheadBudget {
 public:
  static constexpr size_t kWindow = 16 * 1024;   // read ahead for one request
  static constexpr size_t kPerPeer = 1u << 20;   // for one peer address
  static constexpr size_t kProcess = 16u << 20;  // for every connection of the process

  ReadAheadBudget(size_t perPeer, size_t process) : perPeer_(perPeer), process_(process) {}

  // The process's budget.
  static ReadAheadBudget& shared();

  // Up to `want` bytes for `peer`: what both budgets leave, 0 when either
  // is spent.
  size_t take(const std::string& peer, size_t want);
  // Gives back `n` bytes `peer` took.
  void give(const std::string& peer, size_t n);
  size_t heldBy(const std::string& peer) const;
  size_t held() const;

 private:
  const size_t perPeer_, process_;
  mutable std::mutex mu_;
  std::map<std::string, size_t> byPeer_;
  size_t total_ = 0;
};

// Bytes taken from a budget for one request, given back when it is let go.
class ReadAheadGrant {
 public:
  ReadAheadGrant() = default;
  ReadAheadGrant(ReadAheadBudget& budget, std::string peer, size_t want)
      : budget_(&budget), peer_(std::move(peer)), bytes_(budget.take(peer_, want)) {}
  ~ReadAheadGrant() { release(); }
  ReadAheadGrant(const ReadAheadGrant&) = delete;
  ReadAheadGrant& operator=(const ReadAheadGrant&) = delete;
  ReadAheadGrant(ReadAheadGrant&& o) noexcept { *this = std::move(o); }
  ReadAheadGrant& operator=(ReadAheadGrant&& o) noexcept {
    if (this != &o) {
      release();
      budget_ = o.budget_;
      peer_ = std::move(o.peer_);
      bytes_ = o.bytes_;
      o.bytes_ = 0;
    }
    return *this;
  }
  size_t bytes() const { return bytes_; }
  // Gives the bytes back (once).
  void release();

 private:
  ReadAheadBudget* budget_ = nullptr;
  std::string peer_;
  size_t bytes_ = 0;
};

}  // namespace net::detail
