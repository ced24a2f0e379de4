#include "net/read_ahead.hpp"

#include <algorithm>

#include "net/heap_trim.hpp"

namespace net::detail {

ReadAheadBudget& ReadAheadBudget::shared() {
  static auto* budget = new ReadAheadBudget(kPerPeer, kProcess);  // never destroyed: connections may outlive exit
  return *budget;
}

size_t ReadAheadBudget::take(const std::string& peer, size_t want) {
  std::lock_guard lk(mu_);
  size_t& mine = byPeer_[peer];
  size_t n = std::min({want, perPeer_ - std::min(perPeer_, mine), process_ - std::min(process_, total_)});
  if (n == 0) {
    if (mine == 0) byPeer_.erase(peer);
    return 0;
  }
  mine += n;
  total_ += n;
  return n;
}

void ReadAheadBudget::give(const std::string& peer, size_t n) {
  if (n == 0) return;
  {
    std::lock_guard lk(mu_);
    auto it = byPeer_.find(peer);
    if (it != byPeer_.end()) {
      it->second -= std::min(it->second, n);
      if (it->second == 0) byPeer_.erase(it);
    }
    total_ -= std::min(total_, n);
  }
  // The memory the window held goes back to the kernel once such churn
  // settles, not only to the allocator.
  noteHeapChurn(n);
}

size_t ReadAheadBudget::heldBy(const std::string& peer) const {
  std::lock_guard lk(mu_);
  auto it = byPeer_.find(peer);
  return it == byPeer_.end() ? 0 : it->second;
}

size_t ReadAheadBudget::held() const {
  std::lock_guard lk(mu_);
  return total_;
}

void ReadAheadGrant::release() {
  if (budget_ && bytes_ > 0) budget_->give(peer_, bytes_);
  bytes_ = 0;
}

}  // namespace net::detail
