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
  std::vector<SessionPtr> live;
  for (auto& w : rings)
    if (SessionPtr s = w.lock()) live.push_back(std::move(s));
  // The rings take a block each in turns, one per hold of their session's
  // lock, so no session waits longer than a block takes. A ring that gets
  // none (its output goes on, its lock is taken, or it has none left) is
  // done for this tick.
  Tick t;
  size_t budget = opt_.blocksPerTick;
  std::vector<char> more(live.size(), 1), open(live.size(), 1);
  for (bool progress = true; budget > 0 && progress;) {
    progress = false;
    for (size_t i = 0; i < live.size() && budget > 0; i++) {
      if (!open[i]) continue;
      const SessionOutput::RingSweep r = live[i]->sweepRing(now, opt_.quiet, 1);
      more[i] = r.more;
      if (r.compressed == 0) {
        open[i] = 0;
        continue;
      }
      budget--;
      t.compressed++;
      progress = true;
    }
  }
  std::vector<std::weak_ptr<Session>> keep;
  for (size_t i = 0; i < live.size(); i++)
    if (more[i]) keep.push_back(live[i]);
  // Work left for quiet rings: the next tick comes soon.
  const bool soon = budget == 0 && !keep.empty();
  std::lock_guard lk(mu_);
  // Rings listed meanwhile go after the ones left.
  keep.insert(keep.end(), std::make_move_iterator(listed_.begin()), std::make_move_iterator(listed_.end()));
  listed_.swap(keep);
  t.listed = listed_.size();
  if (!listed_.empty() && !armed_) {
    armed_ = true;
    arm_(soon ? opt_.gap : opt_.quiet);
  }
  return t;
}

}  // namespace session
