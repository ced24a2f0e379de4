/*
 * Sends queued frames over a WebSocket from the connection's loop. The queue's notifier calls
 * wake, which only posts a pump to the loop, so sending stays there. A closed connection leads to
 * finish, which detaches the notifier and runs onEnd once. endOnRevocation stands apart: it ties a
 * connection to the life of a device's token.
 */
#include "api/ws_queue_stream.hpp"

#include <atomic>

#include "identity/live_connections.hpp"
#include "identity/stores.hpp"
#include "util/log.hpp"

namespace api {
namespace {

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<net::LoopWs> conn, WsQueueStream s)
      : conn_(std::move(conn)), loop_(conn_->loop()), s_(std::move(s)), timer_(net::LoopTimer::create(loop_)) {}

  void start() {
    auto self = shared_from_this();
    std::weak_ptr<Stream> weak = self;
    // The close handler holds the strong reference that keeps the stream alive once
    // runWsQueueStream returns; the timer, the posts and the wake hold weak ones, so they cannot
    // prolong it.
    conn_->start(net::LoopWs::Handlers{
        [](net::WsMessage&) {},  // the client has nothing to say; reading keeps pongs and closes flowing
        [self] { self->finish(); },
    });
    s_.setWake([weak] {
      if (auto st = weak.lock()) st->wake();
    });
    // This first pump sends items queued before the wake was installed.
    loop_.post([weak] {
      if (auto st = weak.lock()) {
        st->pump();
        st->schedulePing();
      }
    });
  }

 private:
  void wake() {
    if (pending_.exchange(true)) return;
    std::weak_ptr<Stream> weak = weak_from_this();
    loop_.post([weak] {
      if (auto st = weak.lock()) {
        // Cleared before the pump: an item that arrives while it runs then posts another round;
        // cleared afterwards, its wake could be lost.
        st->pending_.store(false);
        st->pump();
      }
    });
  }

  void pump() {
    if (done_) return;
    try {
      while (auto frame = s_.next()) {
        if (!conn_->sendText(std::move(*frame))) {
          // More waits for this client than it may hold: it is let go and
          // told why.
          conn_->closeAhead(1013, "client too slow");
          return;
        }
      }
      if (s_.drained()) conn_->close(1000, "");
    } catch (const std::exception& e) {
      util::logf("websocket stream: %s", e.what());
      conn_->close(1011, "");
    }
  }

  void schedulePing() {
    std::weak_ptr<Stream> weak = weak_from_this();
    // The next ping is armed only after a pong, so with the defaults a silent client is cut off
    // about 25 s + 10 s = 35 s after its last one.
    timer_->after(s_.pingEvery, [weak](bool fired) {
      auto st = weak.lock();
      if (!fired || !st || st->done_) return;
      st->conn_->ping(st->s_.pongWait, [weak](bool ok) {
        auto st2 = weak.lock();
        if (!st2 || st2->done_) return;
        if (!ok) return st2->conn_->abort();
        st2->schedulePing();
      });
    });
  }

  void finish() {
    if (done_) return;
    done_ = true;
    timer_->cancel();
    s_.setWake(nullptr);
    if (s_.onEnd) {
      auto end = std::move(s_.onEnd);
      s_.onEnd = nullptr;
      end();
    }
  }

  std::shared_ptr<net::LoopWs> conn_;
  net::Loop& loop_;
  WsQueueStream s_;
  std::shared_ptr<net::LoopTimer> timer_;
  std::atomic<bool> pending_{false};
  bool done_ = false;  // loop thread only
};

}  // namespace

void runWsQueueStream(const std::shared_ptr<net::LoopWs>& conn, WsQueueStream s) {
  std::make_shared<Stream>(conn, std::move(s))->start();
}

uint64_t endOnRevocation(const std::shared_ptr<identity::IdentityStore>& registry,
                         const std::optional<identity::Device>& device, const std::string& token,
                         const std::shared_ptr<net::LoopWs>& conn, std::function<void()> closeQueue) {
  if (!device) return 0;
  std::weak_ptr<net::LoopWs> weak = conn;
  uint64_t live = identity::liveConnections().add(registry, device->ID, identity::tokenDigest(token),
                                                  [weak, closeQueue](int code, const std::string& why) {
                                                    if (auto c = weak.lock()) c->close(code, why);
                                                    closeQueue();
                                                  });
  // Checked after registering: a token revoked just before add is caught here, one revoked later
  // by the callback. Both may happen, so closeQueue has to bear a second call.
  if (!registry->TokenDevice(token)) {
    conn->close(identity::kRevokedCloseCode, identity::kRevokedCloseReason);
    closeQueue();
  }
  return live;
}

}  // namespace api
