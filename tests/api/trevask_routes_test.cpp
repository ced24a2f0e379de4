// The companion daemon bridge against a fake daemon on loopback: base URL
// rules, status, frames, leases bound to tokens and their expiry, input.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "api/companion/trevask_routes.hpp"
#include "net/recorder.hpp"
#include "net/server.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/json.hpp"

namespace api {
namespace {

// Calls the bridge's handlers directly with a recorder as the client, while their outgoing side
// speaks real HTTP to a fake daemon. The fixture points the bridge at the daemon's port, call
// builds a request with a bearer token and an optional lease header, and the daemon logs what
// reaches it. Tests can so check both the answer to the caller and the request line sent on.
// Leases live outside the fixture, so they are reset before and after each test.
struct FakeDaemon {
  std::mutex mu;
  std::vector<std::string> targets;
  std::vector<std::string> auths;
  std::string frameType = "image/jpeg";
  std::unique_ptr<net::Server> server;
  FakeDaemon() {
    // Port 0 lets the system pick a free port, which addr() then reports. The handler captures
    // this, so the object must not move while the server runs.
    auto s = net::Server::start("127.0.0.1:0", [this](net::ResponseWriter& w, net::Request& r) {
      {
        // Both lists grow under one lock, so entry i of auths belongs to entry i of targets.
        std::lock_guard lk(mu);
        targets.push_back(r.method + " " + r.target);
        auths.push_back(r.headers.get("Authorization"));
      }
      if (r.path == "/health") {
        // The secret member is there to be dropped: the status test compares the whole reply and
        // fails if it gets through.
        w.write(R"({"state":"idle","mode":"m","secret":"x","brain_up":true})");
      } else if (r.path == "/frame") {
        w.header().set("Content-Type", frameType);
        w.write("JPEGDATA");
      } else if (r.path == "/input") {
        w.header().set("Content-Type", "application/json");
        w.write(R"({"ok":true})");
      } else {
        w.write("{}");
      }
    });
    EXPECT_TRUE(s);
    server = std::move(*s);
  }
  // Hands out a copy made under the lock, so a test can walk it while the handler still appends.
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return targets;
  }
};

class TrevaskTest : public ::testing::Test {
 protected:
  // The path and query on the URL and the spaces round the token are deliberate. The daemon must
  // still see targets such as /frame and the header "Bearer daemon-tok", so the bridge has to
  // strip them.
  void SetUp() override {
    set("TARVIK_TREVASK_URL", "http://" + d.server->addr() + "/ignored?q=1");
    set("TREVASK_AUTH_TOKEN", " daemon-tok ");
    trevaskResetLeasesForTest();
  }
  void TearDown() override {
    // Runs while the fixture's members still exist, so the daemon is up during the wait.
    trevaskWaitNotifiesForTest();
    trevaskResetLeasesForTest();
  }
  void set(const std::string& k, std::optional<std::string> v) {
    ov_.push_back(std::make_unique<env::ScopedOverride>(k, std::move(v)));
  }
  using H = void (*)(net::ResponseWriter&, net::Request&);
  net::ResponseRecorder call(H h, const std::string& method, const std::string& target, const std::string& token,
                             const std::string& body = "", const std::string& lease = "") {
    net::ResponseRecorder w;
    auto r = net::makeRequest(method, target, body);
    r.headers.set("Authorization", "Bearer " + token);
    // Without a lease the header is left out altogether, not sent empty.
    if (!lease.empty()) r.headers.set("X-Tarvik-Control-Lease", lease);
    h(w, r);
    return w;
  }
  // The lease belongs to the token passed here. A reply without a lease string makes get throw,
  // which fails the test.
  std::string grant(const std::string& token) {
    auto w = call(handleTrevaskControlLease, "POST", "/api/trevask/control", token, R"({"enable":true})");
    EXPECT_EQ(w.code(), 200);
    return json::parse(w.body())["lease"].get<std::string>();
  }
  // Declared before ov_ and so destroyed after it: the overrides naming this daemon go first.
  FakeDaemon d;
  std::vector<std::unique_ptr<env::ScopedOverride>> ov_;
};

TEST(TrevaskBaseURL, OnlyLoopbackHosts) {
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {{"http://192.168.1.5:8771", "http://127.0.0.1:8771"},
               {"http://LOCALHOST:9000/path?x=1#f", "http://LOCALHOST:9000"},
               {"https://127.0.0.2:1/", "https://127.0.0.2:1"},
               {"http://[::1]:5", "http://[::1]:5"},
               {"http://user:pw@127.0.0.1:5", "http://127.0.0.1:8771"},
               {"ftp://127.0.0.1:5", "http://127.0.0.1:8771"},
               {"http://127.0.0.1.evil.com:5", "http://127.0.0.1:8771"},
               {"", "http://127.0.0.1:8771"}};
  for (const auto& c : cases) {
    env::ScopedOverride o("TARVIK_TREVASK_URL", c.value);
    EXPECT_EQ(trevaskDevBaseURL(), c.want) << c.value;
  }
}

TEST_F(TrevaskTest, StatusPassesOnlyKnownMembers) {
  auto w = call(handleTrevaskDevStatus, "GET", "/api/trevask/status", "a");
  EXPECT_EQ(json::parse(w.body()),
            (json{{"ready", true}, {"status", "ok"}, {"state", "idle"}, {"mode", "m"}, {"brain_up", true}}));
  EXPECT_EQ(d.auths.back(), "Bearer daemon-tok");
  set("TARVIK_TREVASK_URL", "http://127.0.0.1:1");
  // An unreachable daemon is still a 200; the failure is told in the body.
  w = call(handleTrevaskDevStatus, "GET", "/api/trevask/status", "a");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(json::parse(w.body())["reason"], "trevaskd_unreachable");
}

// Width and quality are judged apart: w=1601 falls back to 960 while q=80 stays, and w=1600 stays
// while q=x falls back to 55.
TEST_F(TrevaskTest, FrameSizesAndTypes) {
  auto w = call(handleTrevaskFrame, "GET", "/api/trevask/frame", "a");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "JPEGDATA");
  EXPECT_EQ(w.headers().get("X-Content-Type-Options"), "nosniff");
  call(handleTrevaskFrame, "GET", "/api/trevask/frame?w=1601&q=80", "a");
  call(handleTrevaskFrame, "GET", "/api/trevask/frame?w=1600&q=x", "a");
  auto seen = d.seen();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "GET /frame?w=960&q=55");
  EXPECT_EQ(seen[1], "GET /frame?w=960&q=80");
  EXPECT_EQ(seen[2], "GET /frame?w=1600&q=55");
  // The daemon still answers normally; the image type alone turns the reply into a 502.
  d.frameType = "image/png";
  w = call(handleTrevaskFrame, "GET", "/api/trevask/frame", "a");
  EXPECT_EQ(w.code(), 502);
  EXPECT_EQ(w.body(), "Trevask frame unavailable\n");
  w = call(handleTrevaskFrame, "POST", "/api/trevask/frame", "a");
  EXPECT_EQ(w.code(), 405);
  EXPECT_EQ(w.headers().get("Allow"), "GET");
}

// The order of calls matters: the lease is used by its owner, survives a foreign release, and is
// then lost through foreign use, so the last steps cannot be swapped.
TEST_F(TrevaskTest, InputNeedsTheCallersOwnLiveLease) {
  std::string click = R"({"action":"scroll","x":1.0,"y":0,"dy":-1000})";
  auto w = call(handleTrevaskInput, "POST", "/api/trevask/input", "a", click);
  EXPECT_EQ(w.code(), 403);
  std::string lease = grant("a");
  EXPECT_EQ(lease.size(), 48u);
  w = call(handleTrevaskInput, "POST", "/api/trevask/input", "a", click, lease);
  EXPECT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(), R"({"ok":true})");
  bool sent = false;
  // The dy of -1000 is limited to -240, and the coordinates are written with five decimals.
  for (auto& t : d.seen()) sent |= t == "POST /input?action=scroll&dy=-240&x=1.00000&y=0.00000";
  EXPECT_TRUE(sent);
  // Action names are case-sensitive. Below, 1.5 is out of range, while the scroll above passed
  // with 1.0 and 0.
  w = call(handleTrevaskInput, "POST", "/api/trevask/input", "a", R"({"action":"Click","x":0.5,"y":0.5})", lease);
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(w.body(), "invalid input\n");
  w = call(handleTrevaskInput, "POST", "/api/trevask/input", "a", R"({"action":"click","x":1.5,"y":0.5})", lease);
  EXPECT_EQ(w.body(), "invalid input\n");

  // A release with another token leaves the lease in force.
  w = call(handleTrevaskControlLease, "POST", "/api/trevask/control", "b",
           R"({"enable":false,"lease":")" + lease + "\"}");
  // The answer reads the same as for a real release, so only the next input shows that the lease
  // survived.
  EXPECT_EQ(json::parse(w.body()), (json{{"enabled", false}}));
  EXPECT_EQ(call(handleTrevaskInput, "POST", "/api/trevask/input", "a", click, lease).code(), 200);
  // Presented with another token, the lease is refused and forgotten.
  EXPECT_EQ(call(handleTrevaskInput, "POST", "/api/trevask/input", "b", click, lease).code(), 403);
  EXPECT_EQ(call(handleTrevaskInput, "POST", "/api/trevask/input", "a", click, lease).code(), 403);
}

// The clock is replaced before the grant so that the lease's age counts in fake time. At exactly
// 300 s it still works and at 301 s it does not, which also shows that using it at 300 s did not
// renew it.
TEST_F(TrevaskTest, LeaseEndsAfterFiveMinutes) {
  util::FakeClock clock;
  util::ScopedClock use(clock);
  std::string lease = grant("a");
  std::string click = R"({"action":"click","x":0.5,"y":0.5})";
  clock.advance(std::chrono::minutes(5));
  EXPECT_EQ(call(handleTrevaskInput, "POST", "/api/trevask/input", "a", click, lease).code(), 200);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(call(handleTrevaskInput, "POST", "/api/trevask/input", "a", click, lease).code(), 403);
  // Valid JSON that is not an object is refused too.
  EXPECT_EQ(call(handleTrevaskControlLease, "POST", "/api/trevask/control", "a", "[1]").code(), 400);
}

}  // namespace
}  // namespace api
