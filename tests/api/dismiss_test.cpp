// Dismissing events: twice is fine, unknown ids are 404, and a device-access
// alert may be dismissed only by a device administrator.
#include "../identity/access_fixture.hpp"
#include "api/events/event_stream_routes.hpp"
#include "notify/notifier.hpp"
#include "util/json.hpp"

using namespace std::chrono_literals;
using identity_test::AccessFixture;
using identity_test::kOwner;

namespace {

// Calls the dismiss handler directly on a notifier made for each test, with requests that carry
// the owner's or a device's token. A test emits an event, dismisses it by its ID, and looks the
// event up again to see whether Resolved changed, since a status code alone would not prove that a
// refusal left it untouched.
class Dismiss : public AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    notify::NotifierConfig cfg;
    cfg.startExpiry = false;
    n = std::make_unique<notify::notifier>(std::move(cfg));
  }
  net::ResponseRecorder dismiss(const std::string& id, const std::string& token, const std::string& method = "POST") {
    auto r = req(method, "/api/events/dismiss?id=" + id, token);
    net::ResponseRecorder w;
    api::serveDismiss(*n, w, r);
    return w;
  }
  std::unique_ptr<notify::notifier> n;
};

TEST_F(Dismiss, TwiceAndUnknownAndMethod) {
  auto e = n->emitTagged("s1", "info", "hello", "", "", "", 0);
  ASSERT_TRUE(e);
  // The second pass hits an event that is already resolved and must get the same answer, so a
  // client can repeat the request.
  for (int i = 0; i < 2; ++i) {
    auto w = dismiss(e->ID, kOwner);
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(w.body(), "{\"ok\":true}\n");
  }
  EXPECT_TRUE(n->eventByID(e->ID)->Resolved);  // kept, only resolved
  auto w = dismiss("e-nope", kOwner);
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.body(), "no such event\n");
  EXPECT_EQ(dismiss("", kOwner).code(), 404);
  EXPECT_EQ(dismiss(e->ID, kOwner, "GET").code(), 405);
}

TEST_F(Dismiss, DeviceAlertNeedsTheAdministratorRight) {
  auto [uid, untrusted] = addDevice("new phone");
  auto [tid, trusted] = addDevice("old phone", true);
  notify::Event a;
  a.Kind = "device";
  a.DeviceID = uid;
  a.Risk = "high";
  notify::Event alert = n->emitApprovalEvent(a, 0s);
  // Any device may dismiss an ordinary event.
  auto plain = n->emitTagged("", "security", "note", "", "", "", 0);
  EXPECT_EQ(dismiss(plain->ID, untrusted).code(), 200);

  // The refused phone is the very device that the alert is about. The event must still be
  // unresolved afterwards, so the right is checked before anything changes.
  auto w = dismiss(alert.ID, untrusted);
  EXPECT_EQ(w.code(), 403);
  EXPECT_FALSE(n->eventByID(alert.ID)->Resolved);
  EXPECT_EQ(dismiss(alert.ID, trusted).code(), 200);
  EXPECT_TRUE(n->eventByID(alert.ID)->Resolved);
  // A new alert is needed for the owner, because the first is resolved by now and a repeat would
  // prove less.
  notify::Event again = n->emitApprovalEvent(a, 0s);
  EXPECT_EQ(dismiss(again.ID, kOwner).code(), 200);
}

}  // namespace
