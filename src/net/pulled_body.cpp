#include "net/pulled_body.hpp"

#include "net/worker_pool.hpp"
#include "util/log.hpp"

namespace net {

namespace {

constexpr size_t kPiece = 256 * 1024;
constexpr size_t kQueuedHigh = 768 * 1024;      // asking pauses above this
constexpr size_t kQueuedLow = kQueuedHigh / 3;  // and goes on below this

std::optional<std::string> take(const PullPiece& next, size_t max) {
  try {
    return next(max);
  } catch (const std::exception& e) { util::logf("http: body source: %s", e.what()); } catch (...) {
    util::logf("http: body source ended by an unknown error");
  }
  return std::nullopt;
}

class Pump : public std::enable_shared_from_this<Pump> {
 public:
  Pump(std::shared_ptr<ResponseStream> out, PullPiece next, PullOn where)
      : out_(std::move(out)), next_(std::move(next)), where_(where) {}

  // Any thread: the next pieces, where the source runs.
  void ask() {
    if (out_->closed()) return;
    if (where_ == PullOn::Worker) WorkerPool::shared().submitBackground([self = shared_from_this()] { self->fill(); });
    else fill();
  }

 private:
  // Takes pieces until enough wait unsent, then waits for the client to
  // take some. A worker's source gives its worker back after each piece.
  void fill() {
    for (;;) {
      if (out_->closed()) return;
      auto piece = take(next_, kPiece);
      if (!piece) return out_->abort();
      if (piece->empty()) return out_->finish();
      if (!out_->send(std::move(*piece))) return;
      if (out_->queuedBytes() >= kQueuedHigh)
        return out_->whenBelow(kQueuedLow, [self = shared_from_this()] { self->ask(); });
      if (where_ == PullOn::Worker) return ask();
    }
  }

  std::shared_ptr<ResponseStream> out_;
  PullPiece next_;
  PullOn where_;
};

}  // namespace

void pumpInto(std::shared_ptr<ResponseStream> out, PullPiece next, PullOn where) {
  if (!out) return;
  std::make_shared<Pump>(std::move(out), std::move(next), where)->ask();
}

bool sendPulled(ResponseWriter& w, PullPiece next, PullOn where) {
  if (auto out = w.detachStream()) {
    pumpInto(std::move(out), std::move(next), where);
    return true;
  }
  // A writer that cannot hand the body over (a test recorder, a wrapper
  // that sees every byte) takes it here.
  return writePulled(w, next);
}

bool writePulled(ResponseWriter& w, const PullPiece& next) {
  for (;;) {
    auto piece = take(next, 2 * kPiece);
    if (!piece) return false;
    if (piece->empty()) return true;
    if (!w.write(*piece)) return false;
  }
}

}  // namespace net
