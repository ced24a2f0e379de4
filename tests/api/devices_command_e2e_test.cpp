// The real binary: a token issued by `agent devices add` opens the API of a
// running durable host, `agent devices revoke` closes it again at once, a
// client behind the front end's proxy is locked out by its forwarded
// address, and the host's shutdown writes the audit log.
#include <gtest/gtest.h>

#include "e2e/roles_process.hpp"
#include "net/http_client.hpp"
#include "re2/re2.h"
#include "util/files.hpp"
#include "util/json.hpp"

namespace {

using namespace roles_e2e;
using namespace std::chrono_literals;

class DevicesE2E : public ::testing::Test {
 protected:
  void SetUp() override { host_ = randomLoopbackHost() + ":8099"; }
  std::vector<std::string> env() {
    return {"HOME=" + dir_.path(),
            "XDG_STATE_HOME=" + dir_.path() + "/state",
            "PATH=/usr/local/bin:/usr/bin:/bin",
            "SHELL=/bin/bash",
            "LANG=C.UTF-8",
            "QUORVEL_BETA_TOKEN=owner-secret",
            "QUORVEL_BETA_LAN_OFF=1",
            "QUORVEL_BETA_AUTH_DELAY_MS=0",
            "QZ_TRUST_XFF=1"};
  }
  // Runs a one-shot command; returns (exit status, output).
  std::pair<int, std::string> runCmd(std::vector<std::string> args) {
    std::string outFile = dir_.path() + "/cmd-" + std::to_string(++n_) + ".out";
    Child c(args, env(), outFile);
    auto st = c.wait(30s);
    return {st.value_or(-999), util::readFile(outFile).value_or("")};
  }
  int get(const std::string& path, const std::string& token, const std::string& xff = "",
          const std::string& method = "GET") {
    net::ClientRequest req;
    req.method = method;
    req.url = "http://" + host_ + path;
    if (!token.empty()) req.headers.set("Authorization", "Bearer " + token);
    if (!xff.empty()) req.headers.set("X-Forwarded-For", xff);
    req.timeout = 10s;
    auto r = net::httpDo(req);
    return r ? r->status : -1;
  }

  roles_e2e::TempDir dir_;
  std::string host_;
  int n_ = 0;
};

TEST_F(DevicesE2E, IssuedTokenWorksUntilRevokedAndLockoutFollowsTheForwardedAddress) {
  auto [rc, out] = runCmd({"devices", "add", "-", "phone"});
  ASSERT_EQ(rc, 0) << out;
  std::string id, token;
  ASSERT_TRUE(RE2::PartialMatch(out, "id=(dev-[A-Za-z0-9_-]{8})\ntoken=([A-Za-z0-9_-]{43})\n", &id, &token)) << out;
  std::string registry = dir_.path() + "/state/tarvik/devices.json";
  auto file = util::readFile(registry);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->find(token), std::string::npos) << "the registry holds a usable token";

  Child host({"sessiond", "--addr", host_}, env(), dir_.path() + "/host.out");
  ASSERT_TRUE(waitFor([&] { return get("/health", "") == 200; }, 30s))
      << util::readFile(dir_.path() + "/host.out").value_or("");

  EXPECT_EQ(get("/api/devices", token), 200);
  auto [rc2, out2] = runCmd({"devices", "revoke", id});
  ASSERT_EQ(rc2, 0) << out2;
  EXPECT_EQ(out2, "revoked " + id + "\n");
  EXPECT_EQ(get("/api/devices", token), 401);

  // Eight bad tokens from one client behind the proxy lock its address out.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(get("/api/devices", "bad", "198.51.100.77"), 401) << i;
  EXPECT_EQ(get("/api/devices", "owner-secret", "198.51.100.77"), 429);
  EXPECT_EQ(get("/api/devices", "owner-secret", "198.51.100.78"), 200);
  EXPECT_EQ(get("/api/devices", "owner-secret"), 200);

  // An administrative action is audited, and the shutdown writes it.
  auto [rc3, out3] = runCmd({"devices", "add", "-", "tablet"});
  ASSERT_EQ(rc3, 0);
  std::string id2;
  ASSERT_TRUE(RE2::PartialMatch(out3, "id=(\\S+)", &id2));
  EXPECT_EQ(get("/api/devices/trust?id=" + id2, "owner-secret", "", "POST"), 200);
  host.kill(SIGTERM);
  ASSERT_EQ(host.wait(15s), std::optional<int>(0));
  auto audit = util::readFile(dir_.path() + "/state/tarvik/audit.json");
  ASSERT_TRUE(audit) << "no audit file after shutdown";
  EXPECT_NE(audit->find("\"device.trust\""), std::string::npos) << *audit;
}

}  // namespace
