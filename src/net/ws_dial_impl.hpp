#pragma once
// Internal to src/net: the dialling WebSocket (wsDial) over a plain socket
// or a TLS stream. The connect, the stream's own handshake (TLS or none) and
// the WebSocket handshake run on a pool loop; the caller waits for them with
// its deadline. After that the connection is the same loop WebSocket the
// server runs, wrapped for the owner's blocking calls.
#include <condition_variable>
#include <future>

#include "net/cloexec_socket.hpp"
#include "net/loop_ws_impl.hpp"
#include "net/resolve.hpp"
#include "net/url_parts.hpp"
#include "util/strings.hpp"

namespace net::detail {

// A "ws://" or "wss://" address taken apart. `hostPort` is what errors
// show: never the path or query, where a key may travel.
using WsURL = UrlParts;

util::Result<WsURL> parseWsURL(const std::string& url);

// An error of the connection in words; TLS failures name the reason
// ("certificate verify failed").
std::string describeWsError(const beast::error_code& ec);

// The TLS dial (the costly instantiation lives in its own translation unit).
util::Result<std::shared_ptr<WsConn>> dialTls(const WsURL& u, const WsDialOptions& opts);

constexpr size_t kInboxCapacity = 64;  // messages read ahead of the consumer

// A one-shot answer from the loop to a waiting caller.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  void finish(bool success) {
    std::lock_guard lk(mu);
    if (done) return;
    done = true;
    ok = success;
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu);
    if (timeout.count() < 0) cv.wait(lk, [&] { return done; });
    else cv.wait_for(lk, timeout, [&] { return done; });
    return done && ok;
  }
};

// What the loop hands the caller: messages and the end.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<WsMessage> messages;
  bool closed = false;
  bool paused = false;
};

template <class Next>
class DialledConn : public WsConn {
 public:
  using Impl = LoopWsImpl<Next>;
  DialledConn(std::shared_ptr<Impl> ws, std::string subprotocol, bool compressed)
      : ws_(std::move(ws)), subprotocol_(std::move(subprotocol)), compressed_(compressed) {}
  ~DialledConn() override { ws_->abort(); }

  void start() {
    std::weak_ptr<Inbox> weakIn = in_;
    std::weak_ptr<Impl> weakWs = ws_;
    ws_->start({[weakIn, weakWs](WsMessage& m) {
                  auto in = weakIn.lock();
                  if (!in) return;
                  bool pause;
                  {
                    std::lock_guard lk(in->mu);
                    in->messages.push_back(std::move(m));
                    pause = in->messages.size() >= kInboxCapacity;
                    if (pause) in->paused = true;
                  }
                  in->cv.notify_all();
                  if (auto ws = weakWs.lock(); ws && pause) ws->pauseReading();
                },
                [weakIn] {
                  auto in = weakIn.lock();
                  if (!in) return;
                  {
                    std::lock_guard lk(in->mu);
                    in->closed = true;
                  }
                  in->cv.notify_all();
                }});
  }

  bool sendText(std::string data) override { return ws_->sendText(std::move(data)); }
  bool sendBinary(std::string data) override { return ws_->sendBinary(std::move(data)); }
  bool sendWait(WsMessage msg, std::chrono::milliseconds timeout) override {
    auto w = std::make_shared<Waiter>();
    if (!ws_->sendThen(msg.binary, std::move(msg.data), [w](bool ok) { w->finish(ok); })) return false;
    return w->wait(timeout);
  }

  std::optional<WsMessage> read(std::chrono::milliseconds timeout) override {
    std::unique_lock lk(in_->mu);
    auto ready = [&] { return !in_->messages.empty() || in_->closed; };
    if (timeout.count() < 0) in_->cv.wait(lk, ready);
    else in_->cv.wait_for(lk, timeout, ready);
    if (in_->messages.empty()) return std::nullopt;
    WsMessage m = std::move(in_->messages.front());
    in_->messages.pop_front();
    if (in_->paused && !in_->closed) {
      in_->paused = false;
      ws_->loop().post([ws = ws_] { ws->resumeReading(); });
    }
    return m;
  }

  bool ping(std::chrono::milliseconds timeout) override {
    auto w = std::make_shared<Waiter>();
    ws_->loop().post([ws = ws_, w, timeout] { ws->ping(timeout, [w](bool ok) { w->finish(ok); }); });
    // The loop's own deadline answers first; this one only bounds a loop
    // that never got to it.
    return w->wait(timeout + std::chrono::seconds(1));
  }

  void close(int code, std::string reason) override {
    ws_->close(code, std::move(reason));
    std::unique_lock lk(in_->mu);
    // The loop ends the connection at most 3 s after its close frame.
    if (!in_->cv.wait_for(lk, std::chrono::seconds(4), [&] { return in_->closed; })) {
      lk.unlock();
      ws_->abort();
    }
  }

  void abort() override { ws_->abort(); }
  bool closed() const override { return ws_->closed(); }
  int closeCode() const override { return ws_->closeCode(); }
  std::string closeReason() const override { return ws_->closeReason(); }
  std::string subprotocol() const override { return subprotocol_; }
  bool compressed() const override { return compressed_; }
  size_t queuedBytes() const override { return ws_->queuedBytes(); }

 private:
  std::shared_ptr<Impl> ws_;
  std::shared_ptr<Inbox> in_ = std::make_shared<Inbox>();
  std::string subprotocol_;
  bool compressed_;
};

// The connect and handshakes, run on the loop; the caller waits for `done`.
struct Dial {
  explicit Dial(asio::io_context& ioc) : resolver(ioc) {}
  tcp::resolver resolver;
  bws::response_type res;
  std::promise<beast::error_code> done;
  bool finished = false;  // loop only
  void finish(beast::error_code ec) {
    if (finished) return;
    finished = true;
    done.set_value(ec);
  }
};

// Dials `u` over the fresh stream `ws` (on its loop). `secure(stream, then)`
// runs the stream's own handshake after the TCP connect and calls
// then(error) (a plain socket calls it at once).
template <class Next, class Secure>
util::Result<std::shared_ptr<WsConn>> dialOn(std::shared_ptr<LoopWsImpl<Next>> ws, const WsURL& u,
                                             const WsDialOptions& opts, Secure secure) {
  auto& ioc = ws->loop().impl().ioc();
  ws->markClient();
  bws::permessage_deflate pmd;
  pmd.client_enable = opts.compression;
  pmd.server_enable = false;
  ws->ws().set_option(pmd);
  Headers extra = opts.headers;
  std::string protos = util::join(opts.subprotocols, ", ");
  ws->ws().set_option(bws::stream_base::decorator([extra, protos](bws::request_type& req) {
    req.erase(bhttp::field::user_agent);
    if (!protos.empty()) req.set(bhttp::field::sec_websocket_protocol, protos);
    for (auto& [k, v] : extra.all()) req.set(k, v);
  }));

  auto dial = std::make_shared<Dial>(ioc);
  auto result = dial->done.get_future();
  asio::post(ioc, [dial, ws, u, secure] {
    resolveThen(
        dial->resolver, u.host, u.port, [dial, ws, u, secure](beast::error_code ec, tcp::resolver::results_type eps) {
          if (ec) return dial->finish(ec);
          auto& sock = beast::get_lowest_layer(ws->ws());
          detail::asyncConnectCloexec(sock, eps, [dial, ws, u, secure](beast::error_code ec2, const tcp::endpoint&) {
            if (ec2) return dial->finish(ec2);
            beast::error_code nd;
            beast::get_lowest_layer(ws->ws()).set_option(tcp::no_delay(true), nd);
            secure(ws->ws().next_layer(), [dial, ws, u](beast::error_code ec3) {
              if (ec3) return dial->finish(ec3);
              ws->ws().async_handshake(dial->res, u.hostPort, u.target,
                                       [dial](beast::error_code ec4) { dial->finish(ec4); });
            });
          });
        });
  });
  if (result.wait_for(opts.timeout) != std::future_status::ready) {
    // Whatever is pending ends with an error on the loop; the dial's state
    // lives until then.
    asio::post(ioc, [dial, ws] {
      dial->resolver.cancel();
      beast::error_code ec;
      beast::get_lowest_layer(ws->ws()).close(ec);
      dial->finish(asio::error::timed_out);
    });
    return util::fail("websocket: dial " + u.hostPort + ": deadline exceeded");
  }
  beast::error_code ec = result.get();
  if (ec) {
    ws->abort();
    if (ec == bws::error::upgrade_declined)
      return util::fail(util::sprintf("websocket: status %d", dial->res.result_int()));
    return util::fail("websocket: dial " + u.hostPort + ": " + describeWsError(ec));
  }
  std::string chosen(dial->res[bhttp::field::sec_websocket_protocol]);
  if (!chosen.empty() &&
      std::find(opts.subprotocols.begin(), opts.subprotocols.end(), chosen) == opts.subprotocols.end()) {
    ws->abort();
    return util::fail("websocket: server selected a subprotocol that was not offered: " + chosen);
  }
  bool deflate = false;
  for (auto& e : util::split(std::string(dial->res[bhttp::field::sec_websocket_extensions]), ","))
    if (util::equalFold(util::trimSpace(e.substr(0, e.find(';'))), "permessage-deflate")) deflate = true;
  ws->configure(opts.readLimit, opts.maxQueuedBytes);
  auto conn = std::make_shared<DialledConn<Next>>(ws, chosen, deflate);
  conn->start();
  return std::shared_ptr<WsConn>(conn);
}

}  // namespace net::detail
