#include "session/ring_sweeper.hpp"

#include <algorithm>

#include "net/event_loop.hpp"
#include "session/session.hpp"

namespace session {

RingSweeper::RingSweeper(Options o, std::function<void(std::chrono::milliseconds)> arm)
    : opt_(o), arm_(std::move(arm)) {}

std::shared_ptr<RingSweeper> RingSweeper::onLoop(net::Loop& loop, Options o) {
  auto self = std::make_shared<std::weak_ptr<RingSweeper>>();
  auto sw = std::make_shared<RingSweeper>(o, [&loop, self](std::chrono::milliseconds d) {
    // Timers are made and armed on their loop's thread; each tick has its
    // own, which its callback holds until it ran.
    loop.post([&loop, weak = *self, d] {
      auto timer = net::LoopTimer::create(loop);
      timer->after(d, [timer, weak](bool fired) {
        if (auto sw = weak.lock(); sw && fired) sw->tick(util::steadyNow());
      });
    });
  });
  *self = sw;
  return sw;
}

std::shared_ptr<RingSweeper> RingSweeper::shared() {
  static auto* sw = new std::shared_ptr<RingSweeper>(onLoop(net::LoopPool::shared().bulk(), {}));
  return *sw;
}

void RingSweeper::enlist(std::weak_ptr<Session> s) {
  std::lock_guard lk(mu_);
  listed_.push_back(std::move(s));
  if (armed_) return;
  armed_ = true;
  arm_(opt_.quiet);
}

RingSweeper::Tick RingSweeper::tick(util::SteadyTime now) {
  std::vector<std::weak_ptr<Session>> rings;
  {
    std::lock_guard lk(mu_);
    armed_ = false;
    rings.swap(listed_);
  }
  Tick t;
  size_t budget = opt_.blocksPerTick;
  bool quietLeft = false;  // a quiet ring still has blocks: the next tick comes soon
  std::vector<std::weak_ptr<Session>> keep;
  for (auto& w : rings) {
    SessionPtr s = w.lock();
    if (!s) continue;
    if (budget == 0) {
      quietLeft = true;
      keep.push_back(std::move(w));
      continue;
    }
    SessionOutput::RingSweep r = s->sweepRing(now, opt_.quiet, budget);
    budget -= std::min(budget, r.compressed);
    t.compressed += r.compressed;
    if (!r.more) continue;
    quietLeft = quietLeft || r.compressed > 0;
    keep.push_back(std::move(w));
  }
  std::lock_guard lk(mu_);
  // Rings listed meanwhile go after the ones left.
  keep.insert(keep.end(), std::make_move_iterator(listed_.begin()), std::make_move_iterator(listed_.end()));
  listed_.swap(keep);
  t.listed = listed_.size();
  if (!listed_.empty() && !armed_) {
    armed_ = true;
    arm_(quietLeft ? opt_.gap : opt_.quiet);
  }
  return t;
}

}  // namespace session
