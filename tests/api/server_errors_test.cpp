// Routes that write the server's own files answer a failure to write them
// as the server's (500), naming no server path: the state folder here is
// gone under a file, as it would be on a broken or full disk.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "../identity/access_fixture.hpp"
#include "api/companion/phone_routes.hpp"
#include "api/mesh/main_device.hpp"
#include "api/ops/harnesses_routes.hpp"
#include "net/recorder.hpp"
#include "util/json.hpp"

using identity_test::kOwner;

namespace {

class ServerErrors : public identity_test::AccessFixture {};

TEST_F(ServerErrors, AFailedStateWriteIsTheServersAndNamesNoPath) {
  std::ofstream(dir.file("blocked")) << "a file where the state folder's parent should be";
  setEnv("XDG_STATE_HOME", dir.file("blocked"));
  setEnv("TARVIK_CHANNEL", std::nullopt);
  auto mainDevice = identity::loadMainDeviceStore(dir.file("blocked/tarvik/fleet_main_device.json"));
  const std::string key = identity_test::Ed25519Key().publicB64();
  struct Case {
    std::string what, body;
    std::function<void(net::ResponseWriter&, net::Request&)> handler;
  } cases[] = {
      {"harness install", R"({"id":"my-tool","name":"My tool","entrypoint":"my-tool"})", api::handleHarnessInstall},
      {"adb port", R"({"port":5555})", api::handleAdbPort},
      {"main device", json{{"agent_pub", key}}.dump(),
       [&](net::ResponseWriter& w, net::Request& r) { api::handleFleetMainDeviceStore(*mainDevice, w, r); }},
  };
  for (auto& c : cases) {
    net::ResponseRecorder w;
    auto r = req("POST", "/", kOwner, "203.0.113.7:4000", c.body);
    c.handler(w, r);
    EXPECT_EQ(w.code(), 500) << c.what << ": " << w.body();
    EXPECT_EQ(w.body().find(dir.path()), std::string::npos) << c.what << ": " << w.body();
    EXPECT_GT(w.body().size(), 1u) << c.what;  // a reason, if not its place
  }
}

}  // namespace
