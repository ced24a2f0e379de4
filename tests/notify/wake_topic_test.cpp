// The "/api/wake/topic" handler over a registry of the test's own and a fake
// token layer.
#include <gtest/gtest.h>

#include <map>

#include "../util/temp_dir.hpp"
#include "identity/audit.hpp"
#include "identity/devices.hpp"
#include "identity/stores.hpp"
#include "net/recorder.hpp"
#include "notify/wake.hpp"
#include "util/env.hpp"

using namespace notify;

namespace {

// A registry of the test's own holding device d1 (topic "old-topic"), and a
// fake token layer: "dev-token" is d1's, "gone-token" names a device the
// registry no longer holds, "owner" names none.
struct FakeRegistry {
  ::TempDir dir;
  // dir is declared before this member, so the directory exists when the store is built and is
  // destroyed after it.
  std::shared_ptr<identity::IdentityStore> store = std::make_shared<identity::IdentityStore>(dir / "devices.json");
  // Holds the same store pointer as the field above, so a change made through the real route shows
  // up in reg.store and the other way round.
  identity::StoresPtr stores = std::make_shared<const identity::Stores>(
      identity::Stores{store, std::make_shared<identity::AuditLog>(dir / "audit.json")});
  std::string d1;
  std::map<std::string, std::string> tokenToDevice;
  std::vector<std::string> audits;

  FakeRegistry() {
    // The ID is taken from what Register returns, so the tests compare with d1 instead of a fixed
    // text. "d2" below is an ID this registry does not hold.
    d1 = store->Register("", "phone", "").device.ID;
    EXPECT_TRUE(store->SetWakeTopic(d1, "old-topic"));
    tokenToDevice = {{"dev-token", d1}, {"gone-token", "d2"}, {"owner", ""}};
  }
  std::string topic() { return store->WakeTopic(d1); }

  // The callbacks capture this, so the FakeRegistry must outlive the returned WakeDevices. call()
  // meets that by running the handler to its end while it holds the registry by reference.
  WakeDevices deps() {
    WakeDevices d;
    // A token missing from the map gives nullopt, while "owner" gives a Caller with an empty ID;
    // the handler must refuse both. A header without the "Bearer " prefix becomes the empty token,
    // which is not in the map either.
    d.caller = [this](const net::Request& r) -> std::optional<WakeDevices::Caller> {
      std::string auth = r.headers.get("Authorization");
      std::string tok = auth.starts_with("Bearer ") ? auth.substr(7) : "";
      auto it = tokenToDevice.find(tok);
      if (it == tokenToDevice.end()) return std::nullopt;
      return WakeDevices::Caller{it->second, store->WakeTopic(it->second)};
    };
    // "gone-token" passes the caller lookup as "d2", so the store's answer here is what tells the
    // handler that the device has vanished.
    d.setTopic = [this](const net::Request&, const std::string& id, const std::string& topic) {
      return store->SetWakeTopic(id, topic);
    };
    d.audit = [this](const std::string& action, const std::string& detail, const net::Request& r) {
      audits.push_back(action + " " + detail + " " + r.remoteAddr);
    };
    return d;
  }
};

net::ResponseRecorder call(FakeRegistry& reg, const std::string& method, const std::string& body,
                           const std::string& token = "dev-token") {
  auto r = net::makeRequest(method, "/api/wake/topic", body, "127.0.0.1:4242");
  r.headers.set("Authorization", "Bearer " + token);
  net::ResponseRecorder w;
  handleWakeTopicWith(reg.deps(), w, r);
  return w;
}

}  // namespace

TEST(WakeTopicRoute, DeviceCheckComesFirst) {
  FakeRegistry reg;
  // PUT and DELETE are in the list to prove the order: without a device they give 400, not the 405
  // that a device token gets for PUT below.
  for (const char* m : {"GET", "POST", "PUT", "DELETE"}) {
    auto w = call(reg, m, R"({"topic":"x"})", "owner");
    EXPECT_EQ(w.code(), 400) << m;
    EXPECT_EQ(w.body(), "per-device token required\n") << m;
    EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(call(reg, m, "", "unknown").code(), 400) << m;
  }
  auto put = call(reg, "PUT", R"({"topic":"x"})");
  EXPECT_EQ(put.code(), 405);
  EXPECT_EQ(put.body(), "method\n");
  EXPECT_EQ(reg.topic(), "old-topic");
  EXPECT_TRUE(reg.audits.empty());
}

TEST(WakeTopicRoute, GetShowsTheTopic) {
  FakeRegistry reg;
  env::ScopedOverride u("TARVIK_NTFY_URL", "http://127.0.0.1:9");
  env::ScopedOverride p("TARVIK_PUSH", std::nullopt);
  auto w = call(reg, "GET", "");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "{\"enabled\":true,\"topic\":\"old-topic\"}\n");
  ASSERT_TRUE(reg.store->SetWakeTopic(reg.d1, ""));
  // The URL is still set here, so "off" alone must turn enabled to false. The topic was cleared
  // just before, and a GET still answers 200-style JSON with an empty text.
  env::ScopedOverride off("TARVIK_PUSH", "off");
  EXPECT_EQ(call(reg, "GET", "").body(), "{\"enabled\":false,\"topic\":\"\"}\n");
}

TEST(WakeTopicRoute, PostValidation) {
  // Without a push URL the replies say enabled false, yet a valid topic is still stored: the two
  // are independent.
  env::ScopedOverride u("TARVIK_NTFY_URL", std::nullopt);
  const std::string invalid = "invalid topic (allowed: A-Za-z0-9._- up to 64 chars)\n";
  struct Case {
    std::string body;
    int status;
    std::string reply;
    std::string stored;  // topic of d1 afterwards
  };
  // Spaces around the topic are trimmed, the key matches in any case, and text after the object is
  // ignored. A missing body, key or value clears the topic. 65 characters is one past the limit of
  // 64, and a topic of the wrong type is a bad request, not an invalid topic.
  std::vector<Case> cases = {
      {R"({"topic":"  alpha-1  "})", 200, "{\"enabled\":false,\"ok\":true,\"topic\":\"alpha-1\"}\n", "alpha-1"},
      {R"({"TOPIC":"Beta.2"} trailing)", 200, "{\"enabled\":false,\"ok\":true,\"topic\":\"Beta.2\"}\n", "Beta.2"},
      {"", 200, "{\"enabled\":false,\"ok\":true,\"topic\":\"\"}\n", ""},
      {R"({"topic":""})", 200, "{\"enabled\":false,\"ok\":true,\"topic\":\"\"}\n", ""},
      {R"({"other":1})", 200, "{\"enabled\":false,\"ok\":true,\"topic\":\"\"}\n", ""},
      {R"({"topic":")" + std::string(65, 'a') + R"("})", 400, invalid, "old-topic"},
      {R"({"topic":"al pha"})", 400, invalid, "old-topic"},
      {"{\"topic\":\"alph\xC3\xA4\"}", 400, invalid, "old-topic"},
      {R"({"topic":5})", 400, "bad request\n", "old-topic"},
      {R"(["alpha"])", 400, "bad request\n", "old-topic"},
      {"{bad", 400, "bad request\n", "old-topic"},
      // An object cut off by the 4096-byte cap.
      {R"({"pad":")" + std::string(5000, 'p') + R"(","topic":"late"})", 400, "bad request\n", "old-topic"},
  };
  for (const auto& c : cases) {
    // A fresh registry for each case, so "old-topic" afterwards proves that a refused post wrote
    // nothing, and the audit count starts at zero.
    FakeRegistry reg;
    auto w = call(reg, "POST", c.body);
    EXPECT_EQ(w.code(), c.status) << c.body.substr(0, 60);
    EXPECT_EQ(w.body(), c.reply) << c.body.substr(0, 60);
    EXPECT_EQ(reg.topic(), c.stored) << c.body.substr(0, 60);
    // Clearing the topic is a change like any other and is audited; a refused post leaves no
    // entry.
    EXPECT_EQ(reg.audits.size(), c.status == 200 ? 1u : 0u) << c.body.substr(0, 60);
    if (c.status == 200) { EXPECT_EQ(reg.audits[0], "wake.topic " + reg.d1 + " 127.0.0.1:4242"); }
  }
}

TEST(WakeTopicRoute, VanishedDeviceAndRepeatedAudit) {
  FakeRegistry reg;
  auto gone = call(reg, "POST", R"({"topic":"x"})", "gone-token");
  EXPECT_EQ(gone.code(), 404);
  EXPECT_EQ(gone.body(), "no such device\n");
  // The same topic twice: audited both times.
  call(reg, "POST", R"({"topic":"same"})");
  call(reg, "POST", R"({"topic":"same"})");
  EXPECT_EQ(reg.audits.size(), 2u);
  // No token: no device to answer for.
  auto r = net::makeRequest("GET", "/api/wake/topic");
  // This goes through the real handler, which finds its registry on the request, so the stores
  // must be attached before the call.
  identity::attachStores(r, reg.stores);
  net::ResponseRecorder w;
  handleWakeTopic(w, r);
  EXPECT_EQ(w.code(), 400);
}

// The wake push reads the topics from the registry, but only in the process
// that serves the devices.
TEST(WakeTopics, ComeFromTheRegistryOnlyInTheProcessThatServesTheDevices) {
  FakeRegistry reg;
  // The served registry is process-wide state. It is cleared first so that the empty result does
  // not depend on which tests ran before, and cleared again at the end.
  serveWakeTopics(nullptr);
  EXPECT_TRUE(processWakeTopics().empty());
  serveWakeTopics(reg.store);
  EXPECT_EQ(processWakeTopics(), std::vector<std::string>{"old-topic"});
  // No second serveWakeTopics call follows, so the empty list shows that topics are read from the
  // registry at each call and not copied when serving starts.
  ASSERT_TRUE(reg.store->Revoke(reg.d1).found);
  EXPECT_TRUE(processWakeTopics().empty());
  serveWakeTopics(nullptr);
}

// The product's route asks the request's registry which device holds the
// token, stores the topic there and audits the change in the log beside it.
TEST(WakeTopics, TheRouteFindsTheDeviceInTheRegistry) {
  FakeRegistry reg;
  auto reg2 = reg.store->Register("", "tablet", "");
  // err tests true on success, and its error() is the text to print on failure.
  ASSERT_TRUE(reg2.err) << reg2.err.error();
  auto r = net::makeRequest("GET", "/api/wake/topic");
  identity::attachStores(r, reg.stores);
  r.headers.set("Authorization", "Bearer " + reg2.token);
  net::ResponseRecorder w;
  handleWakeTopic(w, r);
  EXPECT_EQ(w.code(), 200) << w.body();
  // The same request is sent again with its token replaced, so the token is the one difference
  // between 200 and 400.
  r.headers.set("Authorization", "Bearer not-a-token");
  net::ResponseRecorder w2;
  handleWakeTopic(w2, r);
  EXPECT_EQ(w2.code(), 400);

  auto post = net::makeRequest("POST", "/api/wake/topic", R"({"topic":"tablet-topic"})", "127.0.0.1:4242");
  identity::attachStores(post, reg.stores);
  post.headers.set("Authorization", "Bearer " + reg2.token);
  net::ResponseRecorder w3;
  handleWakeTopic(w3, post);
  EXPECT_EQ(w3.code(), 200) << w3.body();
  // The token picks the device: the tablet's topic changes and d1 keeps its own.
  EXPECT_EQ(reg.store->WakeTopic(reg2.device.ID), "tablet-topic");
  EXPECT_EQ(reg.topic(), "old-topic");
  auto audited = reg.stores->audit->entries();
  // One entry after three requests: neither the GET nor the refused token was audited.
  ASSERT_EQ(audited.size(), 1u);
  EXPECT_EQ(audited[0].Action + " " + audited[0].Detail + " " + audited[0].IP,
            "wake.topic " + reg2.device.ID + " 127.0.0.1");
}
