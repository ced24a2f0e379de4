// The phone routes: ADB port announcements, SSH leases published with a
// device's own token, and the administrator's SSH selection.
#include "api/companion/phone_routes.hpp"
#include "../identity/access_fixture.hpp"
#include "identity/audit.hpp"
#include "mesh/mesh.hpp"
#include "mesh/phone_leases.hpp"
#include "net/recorder.hpp"
#include "util/json.hpp"

using identity_test::AccessFixture;
using identity_test::kOwner;

namespace {

// Calls three phone handlers directly, without the route table: one stores an announced ADB port,
// one publishes or withdraws a device's SSH lease, one selects the SSH device. Requests go through
// call() from a fixed overlay address, and the results are read back from the answers, the state
// folder, the mesh queries and the audit file. The lease handler takes its device from the token,
// and a selection succeeds once the chosen device has a lease.
class PhoneRoutes : public AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    // Puts the stored port and leases under the test's own folder, so nothing is left from an
    // earlier run.
    setEnv("XDG_STATE_HOME", dir.file("xdg"));
    setEnv("TARVIK_CHANNEL", std::nullopt);
  }
  net::ResponseRecorder call(void (*h)(net::ResponseWriter&, net::Request&), const std::string& method,
                             const std::string& target, const std::string& token, const std::string& body = "") {
    net::ResponseRecorder w;
    // The peer address is fixed here, and the announcement test expects it back as the phone's ip.
    auto r = req(method, target, token, "100.64.0.9:4000", body);
    h(w, r);
    return w;
  }
  size_t audits(const std::string& action) {
    // Entries are counted in the file, so they must be written out first; a missing file counts as
    // 0.
    auditLog->flushNow();
    std::string text = util::readFile(auditFile).value_or("");
    size_t n = 0;
    // The quotes around the action keep a longer name from matching, and p++ steps past a match so
    // that the next search does not find it again.
    for (size_t p = 0; (p = text.find("\"" + action + "\"", p)) != std::string::npos; p++) n++;
    return n;
  }
};

TEST_F(PhoneRoutes, AdbPortAnnouncements) {
  EXPECT_EQ(call(api::handleAdbPort, "GET", "/api/adbport", kOwner).code(), 404);
  // Zero, a number above 65535 and a missing port get one and the same answer.
  for (const char* body : {R"({"port":0})", R"({"port":70000})", R"({})"}) {
    auto w = call(api::handleAdbPort, "POST", "/api/adbport", kOwner, body);
    EXPECT_EQ(w.code(), 400) << body;
    EXPECT_EQ(w.body(), "bad port\n");
  }
  EXPECT_EQ(call(api::handleAdbPort, "POST", "/api/adbport", kOwner, "{nope").body(), "bad json\n");
  EXPECT_EQ(call(api::handleAdbPort, "PUT", "/api/adbport", kOwner).code(), 405);

  // The note of 300 characters is cut to 256 rather than refused, and the ip comes from the
  // connection, as the body has none.
  auto w = call(api::handleAdbPort, "POST", "/api/adbport", kOwner,
                R"({"port":5555,"note":")" + std::string(300, 'n') + "\"}");
  ASSERT_EQ(w.code(), 200) << w.body();
  auto doc = json::parse(w.body());
  EXPECT_EQ(doc["ip"], "100.64.0.9");
  EXPECT_EQ(doc["note"].get<std::string>().size(), 256u);
  auto stored = call(api::handleAdbPort, "GET", "/api/adbport", kOwner);
  EXPECT_EQ(stored.code(), 200);
  // The GET returns the stored file as it is; "x" keeps a missing file from passing as an empty
  // body.
  EXPECT_EQ(stored.body(), util::readFile(mesh::adbPortPath()).value_or("x"));
  EXPECT_TRUE(mesh::currentAdbTarget(util::now()));

  // A new announcement replaces the old one whole, so the earlier note must not survive.
  call(api::handleAdbPort, "POST", "/api/adbport", kOwner, R"({"port":5555})");
  EXPECT_FALSE(json::parse(util::readFile(mesh::adbPortPath()).value()).contains("note"));
}

TEST_F(PhoneRoutes, LeasesNeedADeviceTokenAndAnOverlayAddress) {
  auto [idA, tokA] = addDevice("phone A");
  // The owner's token is valid but belongs to no device, so there is nothing to tie a lease to.
  auto owner = call(api::handleDeviceLease, "POST", "/api/device-lease", kOwner, R"({"ip":"100.64.0.9"})");
  EXPECT_EQ(owner.code(), 403);
  EXPECT_EQ(owner.body(), "per-device token required\n");
  auto lan = call(api::handleDeviceLease, "POST", "/api/device-lease", tokA, R"({"ip":"192.168.1.5"})");
  EXPECT_EQ(lan.code(), 400);
  EXPECT_EQ(lan.body(), "device lease has non-mesh ip\n");
  EXPECT_EQ(call(api::handleDeviceLease, "POST", "/api/device-lease", tokA, "[").body(), "bad json\n");

  auto on = call(api::handleDeviceLease, "POST", "/api/device-lease", tokA, R"({"ip":"100.64.0.9"})");
  ASSERT_EQ(on.code(), 200) << on.body();
  EXPECT_EQ(on.body(), R"({"device_id":")" + idA +
                           R"(","enabled":true,"ok":true})"
                           "\n");
  call(api::handleDeviceLease, "POST", "/api/device-lease", tokA, R"({"ip":"100.64.0.9"})");
  EXPECT_EQ(audits("ssh.access.enable"), 1u);  // the renewal is not audited
  // The sole lease counts as selected although nobody has called the select route.
  EXPECT_TRUE(mesh::sshLeaseViews(util::now())[idA].Selected);

  // Withdrawing works with an empty ip, which is not held to the overlay address rule.
  auto off = call(api::handleDeviceLease, "POST", "/api/device-lease", tokA, R"({"ip":"","enabled":false})");
  EXPECT_EQ(off.body(), R"({"device_id":")" + idA +
                            R"(","enabled":false,"ok":true})"
                            "\n");
  EXPECT_EQ(audits("ssh.access.disable"), 1u);
  EXPECT_TRUE(mesh::sshLeaseViews(util::now()).empty());
}

TEST_F(PhoneRoutes, SelectingNeedsAnAdministratorAndAnOnlineLease) {
  auto [idA, tokA] = addDevice("phone A");
  auto [idB, tokB] = addDevice("phone B");
  auto denied = call(api::handleSSHSelect, "POST", "/api/ssh/select?id=" + idA, tokB);
  EXPECT_EQ(denied.code(), 403);
  EXPECT_EQ(denied.body(), "device admin not permitted for this token\n");
  // The device is registered but has published no lease, hence a conflict and not an unknown
  // device.
  auto none = call(api::handleSSHSelect, "POST", "/api/ssh/select?id=" + idA, kOwner);
  EXPECT_EQ(none.code(), 409);
  EXPECT_EQ(none.body(), "device has no ssh access\n");
  call(api::handleDeviceLease, "POST", "/api/device-lease", tokA, R"({"ip":"100.64.0.9"})");
  call(api::handleDeviceLease, "POST", "/api/device-lease", tokB, R"({"ip":"100.64.0.10"})");
  auto ok = call(api::handleSSHSelect, "POST", "/api/ssh/select?id=" + idB, kOwner);
  ASSERT_EQ(ok.code(), 200) << ok.body();
  EXPECT_EQ(ok.body(), R"({"ok":true,"selected":")" + idB +
                           R"("})"
                           "\n");
  EXPECT_EQ(*mesh::currentSSHDeviceTarget(util::now()), "100.64.0.10:8022");
  EXPECT_EQ(audits("ssh.device.select"), 1u);
}

}  // namespace
