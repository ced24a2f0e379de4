#pragma once
// A loopback server with the attach route over a real session manager, and a
// WebSocket client that sorts what it receives into control frames and
// terminal bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../identity/access_fixture.hpp"
#include "api/attach/attach.hpp"
#include "api/attach/challenge.hpp"
#include "api/identity/anomaly.hpp"
#include "identity/live_connections.hpp"
#include "net/mux.hpp"
#include "net/server.hpp"
#include "net/websocket.hpp"
#include "session/manager.hpp"
#include "session/session_test_support.hpp"
#include "util/json.hpp"

namespace attach_test {

using namespace std::chrono_literals;

// What one attached client has seen.
class Client {
 public:
  explicit Client(std::shared_ptr<net::WsConn> c) : conn(std::move(c)) {}

  // Reads until `done` holds or the deadline passes; false on timeout or an
  // ended connection with `done` still false.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      auto m = conn->read(std::min(left, std::chrono::milliseconds(500)));
      if (!m) {
        if (conn->closed()) return done();
        continue;
      }
      take(std::move(*m));
    }
    return true;
  }

  void take(net::WsMessage m) {
    if (m.binary) {
      if (attached()) live += m.data;
      else replay += m.data;
      return;
    }
    json v = json::parse(m.data, nullptr, false);
    rawTexts.push_back(m.data);
    frames.push_back(v);
  }

  bool attached() const { return findFrame("attach") != nullptr; }
  const json* findFrame(const std::string& type, size_t from = 0) const {
    for (size_t i = from; i < frames.size(); ++i)
      if (frames[i].is_object() && frames[i].value("type", "") == type) return &frames[i];
    return nullptr;
  }
  std::vector<json> framesOf(const std::string& type) const {
    std::vector<json> out;
    for (const auto& f : frames)
      if (f.is_object() && f.value("type", "") == type) out.push_back(f);
    return out;
  }
  bool waitFrame(const std::string& type, std::chrono::milliseconds limit = 20s) {
    return until([&] { return findFrame(type) != nullptr; }, limit);
  }
  // Looks only at what arrived since the last look (and the needle's length
  // before it): a flood of many frames is searched once, not once a frame.
  bool waitLive(const std::string& needle, std::chrono::milliseconds limit = 20s) {
    size_t from = 0;
    return until(
        [&] {
          if (live.find(needle, from) != std::string::npos) return true;
          from = live.size() >= needle.size() ? live.size() - needle.size() + 1 : 0;
          return false;
        },
        limit);
  }
  bool waitClosed(std::chrono::milliseconds limit = 20s) {
    return until([&] { return conn->closed(); }, limit);
  }
  // The position in the session's byte stream after everything received:
  // a resumed replay starts at "resumeSeq"; a snapshot leaves the client at
  // "resumeSeq".
  uint64_t position() const {
    const json* a = findFrame("attach");
    if (!a) return 0;
    uint64_t p = (*a)["resumeSeq"].get<uint64_t>() + live.size();
    if ((*a)["resumed"].get<bool>()) p += replay.size();
    return p;
  }

  std::shared_ptr<net::WsConn> conn;
  std::vector<json> frames;
  std::vector<std::string> rawTexts;
  std::string replay, live;
};

class AttachFixture : public identity_test::AccessFixture {
 protected:
  net::ServerOptions serverOpts;  // a derived fixture may set them before SetUp
  // The anomaly check watching the route's device tokens: none unless a
  // derived fixture sets one before SetUp.
  api::AnomalyCheckPtr anomaly;
  identity::StoresPtr served;  // the stores as the route hands them on
  void SetUp() override {
    AccessFixture::SetUp();
    api::resetChallengesForTest();
    setEnv("HOME", dir.path());
    setEnv("XDG_STATE_HOME", dir.file("xdg"));
    setEnv("QUORVEL_BETA_STATE", dir.file("sessions"));
    setEnv("QUORVEL_BETA_WS_INSECURE", std::nullopt);
    setEnv("QUORVEL_BETA_WS_ORIGINS", std::nullopt);
    m = session::NewManager();
    net::Mux mux;
    served = anomaly ? api::watchedByAnomalyCheck(stores, anomaly) : stores;
    mux.handle("/api/attach", identity::withStores(served, [this](net::ResponseWriter& w, net::Request& r) {
                 ++inHandler;
                 struct Leave {
                   std::atomic<int>& n;
                   ~Leave() { --n; }
                 } leave{inHandler};
                 api::handleAttachWith(*m, w, r, attachTiming);
               }));
    auto s = net::Server::start("127.0.0.1:0", mux.handler(), serverOpts);
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
  }
  void TearDown() override {
    clients.clear();
    for (auto& s : m->List()) m->Remove(s->ID);
    if (server) server->stop();
    // The server lets go of an attach once it is handed over, but the
    // handler may still be finishing on a server thread; the manager (and
    // the loops the attach lives on) must outlast it.
    EXPECT_TRUE(sesstest::waitFor([&] { return inHandler.load() == 0 && api::attachesPausing() == 0; }, 10s));
    // Likewise a revocation's closers, which hold the attach they end.
    EXPECT_TRUE(identity::liveConnections().waitClosers(10s));
    server.reset();
    m.reset();
    AccessFixture::TearDown();
  }

  // A session with an emulator but no console: its output is written by
  // the test through broadcastSystem, so byte positions are exact.
  // The waits of the attaches this fixture's server makes (set before
  // dialing).
  api::AttachTiming attachTiming;

  session::SessionPtr bareSession(const std::string& id = "s7") {
    auto s = sesstest::bareSession(80, 24, size_t(1) << 20);
    s->ID = id;
    EXPECT_TRUE(m->adopt(s));
    return s;
  }
  session::SessionPtr bashSession() {
    auto s = m->Create("bash", "t", dir.path(), "", 80, 24, {});
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? *s : nullptr;
  }

  std::string url(const std::string& query) { return "ws://" + server->addr() + "/api/attach?" + query; }

  util::Result<std::shared_ptr<net::WsConn>> dial(const std::string& query, std::vector<std::string> protos) {
    net::WsDialOptions o;
    o.subprotocols = std::move(protos);
    return net::wsDial(url(query), o);
  }

  // Dials and waits for the opening frames (through the attach frame).
  Client* attach(const std::string& query, const std::string& token = identity_test::kOwner,
                 std::vector<std::string> extra = {}) {
    std::vector<std::string> protos = {"quorvel-token." + token};
    protos.insert(protos.end(), extra.begin(), extra.end());
    auto c = dial(query, protos);
    EXPECT_TRUE(c) << (c ? "" : c.error());
    if (!c) return nullptr;
    clients.push_back(std::make_unique<Client>(*c));
    Client* cl = clients.back().get();
    EXPECT_TRUE(cl->waitFrame("attach")) << "no attach frame";
    return cl;
  }

  std::shared_ptr<session::Manager> m;
  std::unique_ptr<net::Server> server;
  std::vector<std::unique_ptr<Client>> clients;
  std::atomic<int> inHandler{0};
};

}  // namespace attach_test
