// `probe pairing` and `probe relay` before pairing: they ask the
// coordination server the user named, as their own error tells them to.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "net/server.hpp"
#include "ops/probe.hpp"
#include "util/env.hpp"
#include "util/temp_dir.hpp"

namespace {

TEST(Probe, UnpairedProbesAskTheBrokerTheUserSet) {
  TempDir dir;
  std::mutex mu;
  std::multiset<std::string> asked;
  // The handler runs on the server's side while the test waits in the probe, so the mutex guards
  // the list of paths. The multiset keeps repeated requests, which are counted at the end.
  auto s = net::Server::start("127.0.0.1:0", [&](net::ResponseWriter& w, net::Request& r) {
    std::lock_guard lk(mu);
    asked.insert(r.path);
    w.write("ok");
  });
  ASSERT_TRUE(s) << s.error();
  std::unique_ptr<net::Server> server = std::move(*s);
  const std::string broker = "http://" + server->addr();
  // The overrides hide the pairing and settings of the machine running the test. The slash after
  // the broker address must not lead to a double slash in the URLs.
  env::ScopedOverride home("HOME", dir.path), state("XDG_STATE_HOME", dir / "state"),
      pairing("QUORVEL_BETA_PAIRING_DIR", dir / "pairing"), control("QUORVEL_CONTROL", std::nullopt),
      relays("TARVIK_RELAY_URLS", std::nullopt), set("QUORVEL_BETA_BROKER", broker + "/");

  auto p = ops::collectProbe("pairing");
  ASSERT_TRUE(p) << p.error();
  json pj = json::parse(p->dump());
  ASSERT_EQ(pj["endpoints"].size(), 1u) << pj.dump();
  EXPECT_EQ(pj["endpoints"][0]["url"], broker + "/health") << pj.dump();
  EXPECT_EQ(pj["endpoints"][0]["ok"], true) << pj.dump();
  EXPECT_EQ(pj["paired"], false);
  EXPECT_EQ(pj["ok"], false);  // reachable, but not paired

  auto r = ops::collectProbe("relay");
  ASSERT_TRUE(r) << r.error();
  json rj = json::parse(r->dump());
  // With no relay list set, both relay endpoints fall back to the one broker and carry the same
  // URL.
  ASSERT_EQ(rj["endpoints"].size(), 2u) << rj.dump();
  for (const auto& e : rj["endpoints"]) {
    EXPECT_EQ(e["url"], broker + "/derp/probe") << rj.dump();
    EXPECT_EQ(e["ok"], true) << rj.dump();
  }
  // Unlike the pairing probe, this one is ok without a pairing: reachable endpoints are enough.
  EXPECT_EQ(rj["ok"], true);
  // The server is stopped before the requests are counted, so no late one can change the numbers.
  server->stop();
  std::lock_guard lk(mu);
  EXPECT_EQ(asked.count("/health"), 1u);
  EXPECT_EQ(asked.count("/derp/probe"), 2u);
}

}  // namespace
