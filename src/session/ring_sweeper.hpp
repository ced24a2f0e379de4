#pragma once
// The host's sweep of the sessions' output rings. The parse turns compress
// a few sealed ring blocks each while output comes; a flood seals blocks
// faster than that, and once the output stops no turn comes at all. A ring
// left with sealed blocks to compress is listed here, and one timer for the
// whole host comes back to it once its output has been quiet for a moment,
// compressing a few blocks per tick (across every listed ring) until none
// is left, so no loop is held up for longer than a few blocks take.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "util/clock.hpp"

namespace net {
class Loop;
}

namespace session {

class Session;

class RingSweeper {
 public:
  struct Options {
    // A ring is swept once its session printed nothing for this long.
    std::chrono::milliseconds quiet{100};
    // Between two ticks while quiet rings still have blocks to compress.
    std::chrono::milliseconds gap{2};
    // Blocks compressed per tick, over every listed ring together.
    size_t blocksPerTick = 4;
  };
  // `arm(d)` has the next tick run in d (a timer, or a test's clock); it is
  // asked again only after that tick ran.
  RingSweeper(Options o, std::function<void(std::chrono::milliseconds)> arm);
  // Ticks on a timer of `loop` (which must outlive the sweeper's ticks; a
  // tick after the sweeper is gone does nothing).
  static std::shared_ptr<RingSweeper> onLoop(net::Loop& loop, Options o);
  // The sweeper of sessions made outside a manager.
  static std::shared_ptr<RingSweeper> shared();

  // Lists the ring of `s` (under its session lock: takes only the
  // sweeper's own lock).
  void enlist(std::weak_ptr<Session> s);

  struct Tick {
    size_t compressed = 0;  // blocks, over every ring
    size_t listed = 0;      // rings still listed after the tick
  };
  // One tick at `now`: takes no session lock that is held (that ring waits
  // for the next tick).
  Tick tick(util::SteadyTime now);

 private:
  const Options opt_;
  const std::function<void(std::chrono::milliseconds)> arm_;
  std::mutex mu_;
  std::vector<std::weak_ptr<Session>> listed_;
  bool armed_ = false;
};

}  // namespace session
