// The terminal attach WebSocket: who may open it, what it sends first, how a
// client resumes, what it does with client messages, and how it ends.
#include "attach_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "identity/devices.hpp"
#include "net/worker_pool.hpp"
#include "session/control_frames.hpp"
#include "util/clock.hpp"

using namespace attach_test;
using namespace identity_test;

namespace {

class AttachTest : public AttachFixture {
 protected:
  // Calls the handler directly; every refusal happens before the upgrade.
  net::ResponseRecorder open(const std::string& target, const std::vector<std::string>& protocols,
                             const std::string& bearer = "", const std::string& remote = "198.51.100.4:5000") {
    auto r = net::makeRequest("GET", target, "", remote);
    for (const auto& p : protocols) r.headers.add("Sec-WebSocket-Protocol", p);
    if (!bearer.empty()) r.headers.set("Authorization", "Bearer " + bearer);
    identity::attachStores(r, served);
    net::ResponseRecorder w;
    api::handleAttach(*m, w, r);
    return w;
  }
  static std::string tok(const std::string& t) { return "quorvel-token." + t; }
  static std::string tkt(const std::string& t) { return "quorvel-ticket." + t; }
};

TEST_F(AttachTest, OpeningMatrix) {
  Ed25519Key keyA, keyB;
  auto [plainID, plainTok] = addDevice("plain");
  auto [aID, aTok] = addDevice("phone-a");
  auto [bID, bTok] = addDevice("phone-b");
  ASSERT_TRUE(store->SetPubKey(aID, keyA.publicB64()).set);
  ASSERT_TRUE(store->SetPubKey(bID, keyB.publicB64()).set);
  const std::string none = "/api/attach?id=s404";

  struct Case {
    std::string name;
    std::function<net::ResponseRecorder()> run;
    int status;
    std::string body;
  };
  std::string aTicket = api::issueTicket(aID);
  std::string bTicket = api::issueTicket(bID);
  std::vector<Case> cases = {
      // Authenticated callers get as far as the session lookup.
      {"owner needs no ticket", [&] { return open(none, {tok(kOwner)}); }, 404, "no session\n"},
      {"device without key needs no ticket", [&] { return open(none, {tok(plainTok)}); }, 404, "no session\n"},
      {"keyed device with its own ticket", [&] { return open(none, {tok(aTok) + ", " + tkt(aTicket)}); }, 404,
       "no session\n"},
      // The ticket was used up by the previous attach, which found no session.
      {"replayed ticket",
       [&] {
         return open(none, {tok(aTok), tkt(aTicket)});
       },
       401, "ticket required\n"},
      {"keyed device without ticket", [&] { return open(none, {tok(aTok)}); }, 401, "ticket required\n"},
      {"empty ticket",
       [&] {
         return open(none, {tok(aTok), "quorvel-ticket."});
       },
       401, "ticket required\n"},
      {"another device's ticket",
       [&] {
         return open(none, {tok(aTok), tkt(bTicket)});
       },
       401, "ticket required\n"},
      // ...and that refusal used it up for its own device as well.
      {"ticket consumed by the refusal",
       [&] {
         return open(none, {tok(bTok), tkt(bTicket)});
       },
       401, "ticket required\n"},
      {"token only in Authorization", [&] { return open(none, {}, kOwner); }, 401, "unauthorized\n"},
      {"wrong token", [&] { return open(none, {tok("nope")}); }, 401, "unauthorized\n"},
      {"token in the query, not allowed", [&] { return open(none + "&token=" + kOwner, {}); }, 401, "unauthorized\n"},
  };
  for (auto& c : cases) {
    auto w = c.run();
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.body(), c.body) << c.name;
  }

  // A ticket older than 30 s is refused.
  {
    // Never destroyed: the attach starts a detached device check that may
    // still read the clock after this block.
    static util::FakeClock& clock = *new util::FakeClock;
    util::ScopedClock use(clock);
    std::string old = api::issueTicket(aID);
    clock.advance(31s);
    EXPECT_EQ(open(none, {tok(aTok), tkt(old)}).body(), "ticket required\n");
  }

  // The keyed device's token still works on a route behind the token wrapper.
  net::Handler wrapped = identity::requireToken([](net::ResponseWriter& w, net::Request&) { w.write("ok"); });
  auto r = req("GET", "/api/sessions", aTok);
  net::ResponseRecorder w;
  wrapped(w, r);
  EXPECT_EQ(w.body(), "ok");

  // Query tokens, when allowed, work for the attach.
  setEnv("QUORVEL_BETA_ALLOW_TOKEN_QUERY", "1");
  EXPECT_EQ(open(none + "&token=" + std::string(kOwner), {}).body(), "no session\n");
}

TEST_F(AttachTest, LockedAddressIsRefusedBeforeAnyTokenCheck) {
  for (int i = 0; i < 8; ++i) open("/api/attach?id=s1", {tok("bad")}, "", "198.51.100.9:1");
  auto w = open("/api/attach?id=s1", {tok(kOwner)}, "", "198.51.100.9:2");
  EXPECT_EQ(w.status(), 429);
  EXPECT_EQ(w.body(), "too many attempts\n");
}

TEST_F(AttachTest, OpeningFramesAndTheSelectedSubprotocol) {
  auto s = bareSession();
  s->broadcastSystem("history line\r\n");
  s->setTurnState("waiting");
  s->setRuntimeState("opus", "high");
  const uint64_t seqBefore = s->ringSeq();
  Client* c = attach("id=s7&cols=100&rows=30");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->conn->subprotocol(), tok(kOwner));
  ASSERT_GE(c->rawTexts.size(), 3u);
  EXPECT_EQ(c->rawTexts[0], "{\"type\":\"state\",\"state\":\"connected\"}");
  EXPECT_EQ(c->rawTexts[1], "{\"type\":\"resize\",\"cols\":100,\"rows\":30}");
  EXPECT_EQ(s->Grid(), std::make_pair(int16_t(100), int16_t(30)));
  // A fresh client gets the repaint snapshot, then the attach frame.
  EXPECT_NE(c->replay.find("history line"), std::string::npos);
  const json& a = *c->findFrame("attach");
  EXPECT_EQ(a["epoch"], 1);
  EXPECT_EQ(a["resumed"], false);
  // The attach's grid change arms the resize repaint, which lands in the
  // ring once the screen is quiet: after the attach's own pause, or before
  // its end when a loaded machine stretches the pause. The attach frame
  // names the ring's end as the client attached, either way.
  ASSERT_TRUE(sesstest::waitFor([&] { return !s->reprint().active(); }));
  const uint64_t seqAfterRepaint = s->ringSeq();
  EXPECT_TRUE(a["ringSeq"] == seqBefore || a["ringSeq"] == seqAfterRepaint)
      << a.dump() << ": before " << seqBefore << ", after the repaint " << seqAfterRepaint;
  EXPECT_EQ(a["resumeSeq"], a["ringSeq"]);
  EXPECT_EQ(a["submitV"], 1);
  ASSERT_TRUE(c->until([&] { return c->findFrame("runtime") != nullptr; }));
  EXPECT_EQ(c->rawTexts[2].substr(0, 16), "{\"type\":\"attach\"");
  EXPECT_EQ(c->rawTexts[3], session::turnFrame("waiting", s->turnStateSnapshot().second));
  EXPECT_EQ((*c->findFrame("runtime"))["model"], "opus");
  EXPECT_EQ((*c->findFrame("runtime"))["epoch"], session::runtimeEpoch());

  // Live output follows as binary messages.
  s->broadcastSystem("live!");
  EXPECT_TRUE(c->waitLive("live!"));
}

TEST_F(AttachTest, BadGridKeepsTheSessionGrid) {
  auto s = bareSession();
  Client* c = attach("id=s7&cols=1&rows=40");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->rawTexts[1], "{\"type\":\"resize\",\"cols\":80,\"rows\":24}");
  Client* d = attach("id=s7&cols=90");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->rawTexts[1], "{\"type\":\"resize\",\"cols\":80,\"rows\":24}");
}

// The server's pool holds one worker.
class AttachOneWorkerTest : public AttachTest {
 protected:
  AttachOneWorkerTest() { serverOpts.workers = &net::WorkerPool::create(1); }
};

// The pause after an attach's own resize is a timer, not a held worker:
// with one worker, a second attach is served while the first still waits
// out its pause, and the first attach completes once the pause is over.
TEST_F(AttachOneWorkerTest, TheResizePauseHoldsNoWorker) {
  auto s = bareSession();
  attachTiming.resizePause = 5s;
  auto first = dial("id=s7&cols=100&rows=30", {tok(kOwner)});
  ASSERT_TRUE(first) << first.error();
  clients.push_back(std::make_unique<Client>(*first));
  Client* paused = clients.back().get();
  Client* other = attach("id=s7");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->rawTexts[1], "{\"type\":\"resize\",\"cols\":100,\"rows\":30}");
  while (auto m = (*first)->read(0ms)) paused->take(std::move(*m));
  EXPECT_FALSE(paused->attached()) << "the second attach waited for the first one's pause";
  ASSERT_TRUE(paused->waitFrame("attach"));
  EXPECT_EQ(paused->rawTexts[1], "{\"type\":\"resize\",\"cols\":100,\"rows\":30}");
}

TEST_F(AttachTest, ResumeGivesExactlyTheMissedBytesAndAnOldEpochASnapshot) {
  auto s = bareSession();
  s->broadcastSystem("before\r\n");
  Client* first = attach("id=s7");
  ASSERT_TRUE(first);
  s->broadcastSystem("seen-1\r\n");
  ASSERT_TRUE(first->waitLive("seen-1\r\n"));
  uint64_t pos = first->position();
  EXPECT_EQ(pos, s->ringSeq());
  int64_t epoch = (*first->findFrame("attach"))["epoch"];
  first->conn->close();

  s->broadcastSystem("missed-A\r\n");
  s->broadcastSystem("missed-B\r\n");

  Client* back = attach("id=s7&resumeSeq=" + std::to_string(pos) + "&resumeEpoch=" + std::to_string(epoch));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->replay, "missed-A\r\nmissed-B\r\n");
  const json& a = *back->findFrame("attach");
  EXPECT_EQ(a["resumed"], true);
  EXPECT_EQ(a["resumeSeq"], pos);
  EXPECT_EQ(back->position(), s->ringSeq());

  // At the current position: an empty replay, still resumed.
  Client* current = attach("id=s7&resumeSeq=" + std::to_string(s->ringSeq()) + "&resumeEpoch=" + std::to_string(epoch));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->replay, "");
  EXPECT_EQ((*current->findFrame("attach"))["resumed"], true);

  // Another console generation: the whole screen again.
  Client* stale = attach("id=s7&resumeSeq=" + std::to_string(pos) + "&resumeEpoch=" + std::to_string(epoch - 1));
  ASSERT_TRUE(stale);
  const json& sa = *stale->findFrame("attach");
  EXPECT_EQ(sa["resumed"], false);
  EXPECT_EQ(sa["resumeSeq"], s->ringSeq());
  EXPECT_NE(stale->replay, "missed-A\r\nmissed-B\r\n");
  EXPECT_NE(stale->replay.find("missed-B"), std::string::npos);
}

TEST_F(AttachTest, OversizedMessageClosesWith1009) {
  bareSession();
  Client* c = attach("id=s7");
  ASSERT_TRUE(c);
  // A message right at the limit is fine (not JSON, so ignored).
  ASSERT_TRUE(c->conn->sendText(std::string(32768, 'x')));
  ASSERT_TRUE(c->conn->sendText("{\"type\":\"ping\"}"));
  ASSERT_TRUE(c->waitFrame("pong"));
  ASSERT_TRUE(c->conn->sendText(std::string(40000, 'x')));
  ASSERT_TRUE(c->waitClosed());
  EXPECT_EQ(c->conn->closeCode(), 1009);
}

TEST_F(AttachTest, TypedInputReachesTheShellAndJunkIsIgnored) {
  auto s = bashSession();
  ASSERT_TRUE(s);
  Client* c = attach("id=" + s->ID);
  ASSERT_TRUE(c);
  for (const char* junk : {"not json", "[1,2]", "{\"type\":\"resize\",\"cols\":70000,\"rows\":30}",
                           "{\"type\":\"input\",\"data\":5}", "{\"type\":\"dance\"}"})
    ASSERT_TRUE(c->conn->sendText(junk));
  ASSERT_TRUE(c->conn->sendText("{\"TYPE\":\"input\",\"Data\":\"echo hi-$((40+2))\\r\"}"));
  EXPECT_TRUE(c->waitLive("hi-42")) << c->live;
  ASSERT_TRUE(c->conn->sendBinary("echo bin-$((1+1))\r"));
  EXPECT_TRUE(c->waitLive("bin-2")) << c->live;
  EXPECT_EQ(s->Grid(), std::make_pair(int16_t(80), int16_t(24)));  // the 70000 resize was ignored
  EXPECT_FALSE(c->conn->closed());

  ASSERT_TRUE(c->conn->sendText("{\"type\":\"resize\",\"cols\":100,\"rows\":40}"));
  EXPECT_TRUE(c->until([&] {
    for (const auto& f : c->framesOf("resize"))
      if (f["cols"] == 100 && f["rows"] == 40) return true;
    return false;
  }));
}

TEST_F(AttachTest, PingIsAnsweredWhileOutputStreams) {
  auto s = bareSession();
  Client* c = attach("id=s7");
  ASSERT_TRUE(c);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    while (!stop) {
      s->broadcastSystem(std::string(2000, 'o') + "\r\n");
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(c->conn->sendText("{\"type\":\"ping\"}"));
  EXPECT_TRUE(c->waitFrame("pong"));
  stop = true;
  flood.join();
}

// A console printing as fast as it can: its reads are joined into large
// chunks and handed over in turns, and while the flood lasts it is read on
// the pool's bulk loop (its clients stay where they are). Every reading
// client still gets every byte, in order, with nothing doubled, and once
// the console calms down it answers as before.
TEST_F(AttachTest, FloodReachesEveryReadingClientWholeAndInOrder) {
  auto s = bashSession();
  ASSERT_TRUE(s);
  Client* a = attach("id=" + s->ID);
  Client* b = attach("id=" + s->ID);
  ASSERT_TRUE(a && b);
  constexpr int kLines = 300000;
  ASSERT_TRUE(a->conn->sendBinary("echo BEGIN-$((1+1)); seq 1 " + std::to_string(kLines) + "; echo END-$((2+2))\r"));
  std::string want = "BEGIN-2\r\n";
  for (int i = 1; i <= kLines; ++i) want += std::to_string(i) + "\r\n";
  want += "END-4";
  for (Client* c : {a, b}) {
    ASSERT_TRUE(c->waitLive("END-4", 60s)) << c->live.size();
    const size_t at = c->live.find("BEGIN-2\r\n");
    ASSERT_NE(at, std::string::npos);
    EXPECT_TRUE(c->live.compare(at, want.size(), want) == 0) << "the stream has a gap, a repeat or a swap";
  }
  ASSERT_TRUE(b->conn->sendBinary("echo AFTER-$((3+4))\r"));
  for (Client* c : {a, b}) EXPECT_TRUE(c->waitLive("AFTER-7"));
}

TEST_F(AttachTest, SubmitsAreAcknowledgedToEveryClient) {
  auto s = bashSession();
  ASSERT_TRUE(s);
  Client* a = attach("id=" + s->ID);
  Client* b = attach("id=" + s->ID);
  ASSERT_TRUE(a && b);

  // A refused submit: the client's id comes back as a JSON string, even when
  // it holds quotes and control characters.
  const std::string badID = "x\"\\\x01";
  ASSERT_TRUE(a->conn->sendText(util::jsonEncode(json{{"type", "submit"}, {"id", badID}, {"data", "no"}})));
  for (Client* c : {a, b}) {
    ASSERT_TRUE(c->waitFrame("submit_ack"));
    const json& ack = *c->findFrame("submit_ack");
    EXPECT_EQ(ack["id"], badID);
    EXPECT_EQ(ack["status"], "invalid");
    EXPECT_NE(std::find(c->rawTexts.begin(), c->rawTexts.end(), session::submitAckFrame(badID, "invalid")),
              c->rawTexts.end());
  }

  ASSERT_TRUE(a->conn->sendText("{\"type\":\"submit\",\"id\":\"client-0001\",\"data\":\"echo sub-$((3*3))\"}"));
  for (Client* c : {a, b}) {
    ASSERT_TRUE(c->until([&] {
      for (const auto& f : c->framesOf("submit_ack"))
        if (f["id"] == "client-0001" && f["status"] == "sent") return true;
      return false;
    })) << c->rawTexts.size();
  }
  EXPECT_TRUE(a->waitLive("sub-9"));
  // The same id again types nothing and is acknowledged again as sent.
  ASSERT_TRUE(b->conn->sendText("{\"type\":\"submit\",\"id\":\"client-0001\",\"data\":\"echo twice\"}"));
  ASSERT_TRUE(b->until([&] { return b->framesOf("submit_ack").size() >= 3; }));
  EXPECT_EQ(b->framesOf("submit_ack").back()["status"], "sent");
}

TEST_F(AttachTest, CloseMessageRemovesTheSessionForEveryClient) {
  auto s = bashSession();
  ASSERT_TRUE(s);
  Client* a = attach("id=" + s->ID);
  Client* b = attach("id=" + s->ID);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->conn->sendText("{\"type\":\"close\"}"));
  EXPECT_TRUE(a->waitClosed());
  EXPECT_TRUE(b->waitClosed());
  EXPECT_EQ(m->Get(s->ID), nullptr);
  EXPECT_EQ(open("/api/attach?id=" + s->ID, {tok(kOwner)}).body(), "no session\n");
}

TEST_F(AttachTest, SilentClientIsDroppedAfterTheMissedPong) {
  attachTiming.pingEvery = 200ms;
  attachTiming.pongWait = 300ms;
  bareSession();
  // A bare socket that completes the handshake and then never reads, so the
  // server's pings are never answered.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  auto hp = server->addr();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(std::stoi(hp.substr(hp.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::string hello = "GET /api/attach?id=s7 HTTP/1.1\r\nHost: " + hp +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: quorvel-token." +
                      std::string(kOwner) + "\r\n\r\n";
  ASSERT_EQ(::write(fd, hello.data(), hello.size()), ssize_t(hello.size()));
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ASSERT_GT(n, 12);
  EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 101");
  EXPECT_TRUE(sesstest::waitFor([&] { return server->liveConnections() == 1; }, 10s));
  // Dropped within the ping period plus the pong deadline (with room to spare).
  EXPECT_TRUE(sesstest::waitFor([&] { return server->liveConnections() == 0; }, 10s));
  ::close(fd);
}

// Revocation and other token losses.
class AttachRevokeTest : public AttachTest {};

TEST_F(AttachRevokeTest, RevokedDevicesLiveAttachIsClosedWith1008) {
  bareSession();
  auto [id, token] = addDevice("phone");
  auto [otherID, otherTok] = addDevice("tablet");
  Client* c = attach("id=s7", token);
  Client* other = attach("id=s7", otherTok);
  Client* owner = attach("id=s7");
  ASSERT_TRUE(c && other && owner);
  EXPECT_TRUE(sesstest::waitFor([&] { return identity::liveConnections().count(id) == 1; }));

  ASSERT_TRUE(store->Revoke(id).found);
  ASSERT_TRUE(c->waitClosed());
  EXPECT_EQ(c->conn->closeCode(), 1008);
  EXPECT_EQ(identity::liveConnections().count(id), 0u);
  // Typing after the revocation cannot reach the session: the socket is gone.
  EXPECT_FALSE(c->conn->sendText("{\"type\":\"input\",\"data\":\"x\"}"));
  EXPECT_FALSE(other->conn->closed());
  EXPECT_FALSE(owner->conn->closed());
  // And the revoked token cannot attach again.
  EXPECT_EQ(open("/api/attach?id=s7", {tok(token)}).status(), 401);

  // Pruning ends the other device's attach the same way.
  auto pr = store->PruneGroup("tablet", "", "");
  ASSERT_EQ(pr.ids.size(), 1u);
  ASSERT_TRUE(other->waitClosed());
  EXPECT_EQ(other->conn->closeCode(), 1008);
  EXPECT_FALSE(owner->conn->closed());
}

TEST_F(AttachRevokeTest, TokenReplacedElsewhereIsNoticedByTheWatcher) {
  identity::liveConnections().setRecheckInterval(100ms);
  bareSession();
  Ed25519Key key;
  auto [id, token] = addDevice("phone");
  ASSERT_TRUE(store->SetPubKey(id, key.publicB64()).set);
  Client* c = attach("id=s7", token, {"quorvel-ticket." + api::issueTicket(id)});
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->conn->closed());
  // Another process re-registers the key: a new token, the old one dead.
  identity::IdentityStore elsewhere(devicesPath);
  auto re = elsewhere.Register(key.publicB64(), "phone", "", std::nullopt, true);
  ASSERT_TRUE(re.existed);
  ASSERT_TRUE(c->waitClosed(10s));
  EXPECT_EQ(c->conn->closeCode(), 1008);
  identity::liveConnections().setRecheckInterval(5s);
}

}  // namespace

namespace {

// The route's device tokens are watched by a check whose grace period is
// over, its approvals captured here.
class AttachAnomalyTest : public AttachTest {
 protected:
  void SetUp() override {
    api::AnomalyAlerts alerts;
    alerts.emitApproval = [this](notify::Event e) {
      std::lock_guard lk(mu);
      approvals.push_back(std::move(e));
    };
    alerts.emitNotice = [](const std::string&, const std::string&) {};
    anomaly = std::make_shared<api::AnomalyCheck>(util::now() - std::chrono::seconds(100),
                                                  api::AnomalySettings::fromEnv(), alerts);
    AttachTest::SetUp();
  }
  std::mutex mu;
  std::vector<notify::Event> approvals;
};

TEST_F(AttachAnomalyTest, DeviceAttachRunsTheConnectCheckAndTheOwnerNone) {
  auto [id, token] = addDevice("phone");
  store->Touch(id, "10.0.0.1");

  // The owner from a new address: nothing is checked.
  EXPECT_EQ(open("/api/attach?id=s404", {tok(kOwner)}).status(), 404);
  // The device from a new address, to a session that does not exist: the
  // check runs all the same, before the lookup.
  EXPECT_EQ(open("/api/attach?id=s404", {tok(token)}).status(), 404);
  EXPECT_TRUE(sesstest::waitFor([&] {
    std::lock_guard lk(mu);
    return !approvals.empty();
  }));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_EQ(approvals[0].DeviceID, id);
    EXPECT_EQ(approvals[0].ArgPreview, "new-ip");
  }
  EXPECT_TRUE(sesstest::waitFor([&] { return store->Get(id)->LastIP == "198.51.100.4"; }));
}

}  // namespace
