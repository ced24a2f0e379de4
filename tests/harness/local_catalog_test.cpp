// Local model servers: the address check, the probe against a fake server,
// the 5 s cache and the manifest's health.
#include <gtest/gtest.h>

#include "fixtures/fake_model_server.hpp"
#include "harness/background.hpp"
#include "harness/local_catalog.hpp"
#include "harness/local_endpoint.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"

using namespace std::chrono_literals;

// Follows a local model server from the address a user typed to the state a harness manifest
// reports. The address check is tested alone against a table, then probes run against a fake
// server whose next answer is set before each call. The catalog cache is shared by the whole
// process, so the tests that go through localCatalog or hydrateLocalEndpoint reset it at their
// start and again at their end. Time for the cache comes from a fake clock, while probe deadlines
// run in real time.
TEST(LocalAddress, Table) {
  const std::string far = "address must be on this PC or your own private network";
  struct Case {
    std::string raw, base, endpoint, error;
  } cases[] = {
      {"http://localhost:11434/", "http://localhost:11434", "localhost:11434", ""},
      {"https://[fd00::1]", "https://[fd00::1]", "[fd00::1]:443", ""},
      {"http://100.64.0.5:8080", "http://100.64.0.5:8080", "100.64.0.5:8080", ""},
      {"HTTP://10.1.2.3", "http://10.1.2.3", "10.1.2.3:80", ""},
      {"http://[::ffff:192.168.1.2]:1", "http://[::ffff:192.168.1.2]:1", "[::ffff:192.168.1.2]:1", ""},
      {"http://100.128.0.1", "", "", far},
      {"http://8.8.8.8:11434", "", "", far},
      {"http://169.254.1.1", "", "", far},
      {"http://example.com", "", "", far},
      {"http://127.1", "", "", far},
      {"http://0x7f.1", "", "", far},
      {"http://[fe80::1%25eth0]", "", "", far},
      {"http://127.0.0.1:11434/v1", "", "", "enter the server root only, without /v1 or any other path"},
      {"http://127.0.0.1/?x=1", "", "", "address must not carry a query or fragment"},
      {"http://127.0.0.1/#top", "", "", "address must not carry a query or fragment"},
      {"http://u:p@127.0.0.1", "", "", "address must not carry a username or password"},
      {"ftp://127.0.0.1", "", "", "address must start with http:// or https://"},
      {"127.0.0.1:11434", "", "", "address is not a URL"},
      {"http://:80", "", "", "address has no host"},
      {"   ", "", "", "address required"},
      {"http://127.0.0.1/" + std::string(184, 'a'), "", "", "address is too long"},
  };
  for (const auto& c : cases) {
    auto r = harness::safeLocalBaseURL(c.raw);
    if (c.error.empty()) {
      // ASSERT leaves the test here, because reading baseURL from a failed result below would be
      // invalid.
      ASSERT_TRUE(r) << c.raw << ": " << r.error();
      EXPECT_EQ(r->baseURL, c.base) << c.raw;
      EXPECT_EQ(r->endpoint, c.endpoint) << c.raw;
    } else {
      ASSERT_FALSE(r) << c.raw;
      EXPECT_EQ(r.error(), c.error) << c.raw;
    }
  }
}

// Answers that must arrive whole get a deadline a loaded machine meets.
constexpr auto kRoomy = 5s;

TEST(LocalProbe, AnswersOfTheServer) {
  fakemodels::FakeModelServer srv;
  ASSERT_TRUE(srv.ok());
  // The late answer below meets the real 350 ms deadline.
  using A = fakemodels::Answer;
  // Four entries give two models: the repeated m1 collapses, the id with an inner space is
  // dropped, and " m2 " is trimmed.
  srv.answer({200, fakemodels::FakeModelServer::openAIModels({"m1", "m1", "bad id", " m2 "})});
  auto p = harness::probeLocalCatalog("openai-compat", srv.base(), kRoomy);
  EXPECT_EQ(p.state, "ready");
  ASSERT_EQ(p.models.size(), 2u);
  EXPECT_EQ(p.models[0].ID, "m1");
  EXPECT_EQ(p.models[1].ID, "m2");
  EXPECT_EQ(p.endpoint, srv.endpoint());
  EXPECT_EQ(srv.lastPath(), "/v1/models");

  // The kind is given with blanks and a capital and must still select /api/tags. A blank name does
  // not cost an entry its place when its model field is filled, so both entries count.
  srv.answer({200, R"({"models":[{"name":" ","model":"llama3:8b"},{"name":"qwen3"}]})"});
  p = harness::probeLocalCatalog(" Ollama ", srv.base(), kRoomy);
  EXPECT_EQ(srv.lastPath(), "/api/tags");
  EXPECT_EQ(p.models.size(), 2u);

  // 300 distinct, valid names against a cap of 256 models.
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("m" + std::to_string(i));
  srv.answer({200, fakemodels::FakeModelServer::ollamaTags(names)});
  EXPECT_EQ(harness::probeLocalCatalog("ollama", srv.base(), kRoomy).models.size(), 256u);

  // The padded row is well-formed JSON that names a model, so it is the size of about 1.1 MB that
  // must turn it down. The late row names a model too, but arrives after 400 ms.
  struct Case {
    A answer;
    const char* state;
    bool realDeadline = false;
  } cases[] = {
      {{200, R"({"models":[]})"}, "no_models"},
      {{401, "{}"}, "auth_required"},
      {{403, "{}"}, "auth_required"},
      {{500, "{}"}, "daemon_unreachable"},
      {{302, "{}", 0ms, "http://127.0.0.1:1/api/tags"}, "daemon_unreachable"},
      {{200, "not json"}, "daemon_unreachable"},
      {{200, R"({"models":[{"name":"x"}],"pad":")" + std::string(1100000, 'p') + "\"}"}, "daemon_unreachable"},
      {{200, fakemodels::FakeModelServer::ollamaTags({"late"}), 400ms}, "daemon_unreachable", true},
  };
  for (const auto& c : cases) {
    srv.answer(c.answer);
    auto t0 = std::chrono::steady_clock::now();
    auto r = harness::probeLocalCatalog("ollama", srv.base(), c.realDeadline ? harness::kLocalProbeDeadline : kRoomy);
    EXPECT_EQ(r.state, c.state) << c.answer.status << " " << c.answer.body.substr(0, 30);
    // The bound is loose on purpose of load: the state above shows the late answer was dropped,
    // this shows the probe did not wait long for it.
    if (c.realDeadline) { EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms); }
    if (std::string(c.state) != "ready") { EXPECT_TRUE(r.models.empty()); }
  }
  EXPECT_EQ(harness::localEndpointMessage("auth_required", srv.endpoint()),
            srv.endpoint() + " answers, but requires a key");
  EXPECT_EQ(harness::localEndpointMessage("daemon_unreachable", ""), "Nothing is answering at the configured address");

  // A refused address leaves the endpoint empty, so a caller cannot show it as a place that was
  // tried.
  auto rejected = harness::probeLocalCatalog("ollama", "http://8.8.8.8");
  EXPECT_EQ(rejected.state, "address_rejected");
  EXPECT_EQ(rejected.endpoint, "");
}

TEST(LocalProbe, CacheServesStaleWhileOneRefreshRuns) {
  fakemodels::FakeModelServer srv;
  // The cached entry ages just when the test advances this clock: it is 4 s old at the second call
  // and 6 s old at the third, on either side of the 5 s limit.
  util::FakeClock clock;
  util::ScopedClock sc(clock);
  harness::resetLocalCatalogForTest();
  srv.answer({200, fakemodels::FakeModelServer::ollamaTags({"a"})});
  EXPECT_EQ(harness::localCatalog("ollama", srv.base(), kRoomy).models[0].ID, "a");
  clock.advance(4s);
  EXPECT_EQ(harness::localCatalog("ollama", srv.base(), kRoomy).models[0].ID, "a");
  EXPECT_EQ(srv.requests(), 1);
  // The 200 ms delay keeps the refresh under way while the two calls below run. Without it the
  // second could already see "b".
  srv.answer({200, fakemodels::FakeModelServer::ollamaTags({"b"}), 200ms});
  clock.advance(2s);
  EXPECT_EQ(harness::localCatalog("ollama", srv.base(), kRoomy).models[0].ID, "a");  // stale, refresh started
  EXPECT_EQ(harness::localCatalog("ollama", srv.base(), kRoomy).models[0].ID, "a");  // no second refresh
  // The refresh runs in the background, so the request count and the new model can be checked only
  // after it has ended.
  ASSERT_TRUE(harness::waitBackgroundIdleForTest(5s));
  EXPECT_EQ(srv.requests(), 2);
  EXPECT_EQ(harness::localCatalog("ollama", srv.base(), kRoomy).models[0].ID, "b");

  // The manifest of a local endpoint.
  harness::HarnessAdapterManifest m;
  m.ServerKind = "ollama";
  m.BaseURL = srv.base();
  // The manifest brings no models of its own, so the default must come from the catalog: "b", its
  // one entry.
  harness::hydrateLocalEndpoint(m);
  EXPECT_EQ(m.Status, "installed");
  EXPECT_EQ(m.ModelCatalogSource, "local-endpoint");
  EXPECT_EQ(m.DefaultModel, "b");
  EXPECT_EQ(m.Health->State, "ready");
  EXPECT_EQ(m.Health->Endpoint, srv.endpoint());
  harness::resetLocalCatalogForTest();
}

TEST(LocalProbe, NothingAnswering) {
  harness::resetLocalCatalogForTest();
  // Port 1 stands for an address where no server listens. The override also keeps the test away
  // from a server that may be running on this machine.
  env::ScopedOverride url("QUORVEL_BETA_OLLAMA_URL", "http://127.0.0.1:1/");
  harness::HarnessAdapterManifest m;
  m.ServerKind = "ollama";
  m.BaseURL = harness::ollamaDefaultBase();
  m.Models = {harness::ModelOption{"kept", "kept", "", "", {}, ""}};
  harness::hydrateLocalEndpoint(m);
  EXPECT_EQ(m.Status, "custom");
  // Authed stays true beside Installed false: a silent server is not reported as one that wants a
  // key.
  EXPECT_FALSE(m.Health->Installed);
  EXPECT_TRUE(m.Health->Authed);
  EXPECT_EQ(m.Health->State, "daemon_unreachable");
  EXPECT_EQ(m.Health->Message, "Nothing is answering at 127.0.0.1:1");
  EXPECT_EQ(m.Models.size(), 1u);  // earlier models stay
  EXPECT_EQ(harness::discoverOllamaCatalog().state, "daemon_unreachable");
  harness::resetLocalCatalogForTest();
}
