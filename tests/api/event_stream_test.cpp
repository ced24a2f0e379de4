// The event stream: replay order, the replay-end comment, live events, the
// ping, the end when the client goes, and the end when the device that
// opened it is revoked.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../identity/access_fixture.hpp"
#include "api/events/event_stream_routes.hpp"
#include "identity/live_connections.hpp"
#include "notify/notifier.hpp"

using namespace std::chrono_literals;
using identity_test::AccessFixture;
using identity_test::kOwner;

namespace {

// A response writer that a test reads while the handler streams into it.
class StreamWriter : public net::ResponseWriter {
 public:
  // Returned without the lock, so a test reads the headers after waitFor() has seen body text,
  // when the handler has finished setting them.
  net::Headers& header() override { return headers_; }
  // The first status wins, as on a real response; a write or flush without one settles it as 200.
  void writeHeader(int status) override {
    std::lock_guard lk(mu_);
    if (!status_) status_ = status;
  }
  bool write(std::string_view data) override {
    std::lock_guard lk(mu_);
    if (!status_) status_ = 200;
    body_.append(data);
    cv_.notify_all();
    return true;
  }
  bool flush() override {
    std::lock_guard lk(mu_);
    if (!status_) status_ = 200;
    ++flushes_;
    return true;
  }
  int status() const override {
    std::lock_guard lk(mu_);
    // Reports 200 even before anything is sent; headerWritten() tells the two cases apart.
    return status_ ? status_ : 200;
  }
  bool headerWritten() const override {
    std::lock_guard lk(mu_);
    return status_ != 0;
  }
  bool clientGone() override { return gone.load(); }

  // Searches the whole body so far, so text that came before the call counts too. Returns false
  // when the limit passes.
  bool waitFor(const std::string& needle, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return body_.find(needle) != std::string::npos; });
  }
  std::string body() const {
    std::lock_guard lk(mu_);
    return body_;
  }
  std::atomic<bool> gone{false};

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  net::Headers headers_;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
};

class EventStream : public AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    notify::NotifierConfig cfg;
    cfg.startExpiry = false;
    n = std::make_unique<notify::notifier>(std::move(cfg));
  }
  // Also runs when an assertion has left the test early. The handler's thread uses `n`, `w` and
  // `r`, so it has to be told that the client is gone and joined before those are destroyed;
  // destroying a joinable std::thread would end the whole process.
  void TearDown() override {
    w.gone = true;
    if (t.joinable()) t.join();
    AccessFixture::TearDown();
  }
  // Polls the flag instead of joining, so a handler that never returns fails the test rather than
  // blocking it here.
  bool ends(std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (finished.load()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return finished.load();
  }

  std::unique_ptr<notify::notifier> n;
  StreamWriter w;
  net::Request r;
  std::thread t;
  std::atomic<bool> finished{false};
};

TEST_F(EventStream, ReplayThenLiveThenPing) {
  for (const char* s : {"one", "two", "three"}) n->emitTagged("", "info", s, "", "", "", 0);
  r = req("GET", "/api/events/stream", kOwner);
  // The short interval brings a ping well inside the ten seconds that waitFor() allows.
  t = std::thread([this] {
    api::serveEventsStream(*n, w, r, 300ms);
    finished = true;
  });
  ASSERT_TRUE(w.waitFor(": tarvik-replay-end\n\n"));
  EXPECT_EQ(w.header().get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.header().get("Cache-Control"), "no-store");
  std::string b = w.body();
  size_t p1 = b.find("\"summary\":\"one\""), p2 = b.find("\"summary\":\"two\""), p3 = b.find("\"summary\":\"three\"");
  size_t end = b.find(": tarvik-replay-end");
  EXPECT_EQ(b.rfind("data: {", 0), 0u);
  // A summary that is missing gives npos, the largest size_t, so the chain fails for a lost event
  // as well as for a wrong order.
  EXPECT_TRUE(p1 < p2 && p2 < p3 && p3 < end) << b;

  n->emitTagged("", "status", "live one", "", "", "", 0);
  ASSERT_TRUE(w.waitFor("\"summary\":\"live one\""));
  // The event was emitted after the replay-end comment had been seen, so it has to stand behind
  // that comment.
  EXPECT_GT(w.body().find("live one"), end);
  ASSERT_TRUE(w.waitFor(": ping\n\n"));

  // The client goes away: the handler ends.
  w.gone = true;
  ASSERT_TRUE(ends());
}

TEST_F(EventStream, RevokedDeviceEndsItsStream) {
  auto [id, tok] = addDevice("phone");
  auto [otherId, otherTok] = addDevice("tablet");
  StreamWriter other;
  std::atomic<bool> otherDone{false};
  net::Request otherReq = req("GET", "/api/events/stream", otherTok);
  std::thread ot([&] {
    api::serveEventsStream(*n, other, otherReq, 25s);
    otherDone = true;
  });
  r = req("GET", "/api/events/stream", tok);
  // The 25-second interval is longer than the ten-second limit of ends(), so the stream has to
  // stop because of closeDevice() and not at a later ping.
  t = std::thread([this] {
    api::serveEventsStream(*n, w, r, 25s);
    finished = true;
  });
  ASSERT_TRUE(w.waitFor(": tarvik-replay-end"));
  ASSERT_TRUE(other.waitFor(": tarvik-replay-end"));
  // The handler registers the stream before it writes the replay end, so the count can be read
  // without a race here.
  EXPECT_EQ(identity::liveConnections().count(id), 1u);

  identity::liveConnections().closeDevice(id);
  EXPECT_TRUE(ends());
  EXPECT_EQ(identity::liveConnections().count(id), 0u);
  // The other device's stream goes on.
  n->emitTagged("", "info", "still here", "", "", "", 0);
  EXPECT_TRUE(other.waitFor("still here"));
  EXPECT_FALSE(otherDone.load());
  // Nothing else ends this stream, so without the flag the join would wait forever.
  other.gone = true;
  ot.join();
  EXPECT_EQ(identity::liveConnections().count(otherId), 0u);
}

TEST_F(EventStream, AlreadyRevokedTokenGetsNothing) {
  auto [id, tok] = addDevice("phone");
  // Revoked between the wrapper's check and the stream's registration.
  ASSERT_TRUE(store->Revoke(id).found);
  r = req("GET", "/api/events/stream", tok);
  t = std::thread([this] {
    api::serveEventsStream(*n, w, r, 25s);
    finished = true;
  });
  EXPECT_TRUE(ends());
  // status() falls back to 200, so a 401 here was really written by the handler.
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(w.body().find("replay-end"), std::string::npos);
}

}  // namespace
