/*
 * Checks the global counters behind relay health and transfer usage, and the response writer that
 * counts bytes. Samples enter through the HTTP handler or noteTransport and transfers through
 * countTransfer; the tests read them back as summaries, snapshots or saved JSON. Because that
 * state outlives a single test, the tests that touch it build a Counters first. The CountingWriter
 * tests need no such setup and wrap a recorder directly.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "net/recorder.hpp"
#include "usage/counting_writer.hpp"
#include "usage/relay_sample.hpp"
#include "usage/usage.hpp"
#include "usage_test_support.hpp"
#include "util/clock.hpp"
#include "util/statepaths.hpp"
#include "util/timefmt.hpp"

namespace usage {
namespace {

using namespace usage_test;
using nlohmann::json;

// Gives a test zeroed counters, its own state folder and a fixed clock. Member order matters: the
// folder exists before the variable points to it, and the destructor's resets run while folder and
// clock are still in place.
struct Counters {
  TempDir dir;
  env::ScopedOverride xdg{"XDG_STATE_HOME", dir.path};
  util::FakeClock clock{util::fromUnixSeconds(1'782'468'000)};  // 2026-06-26T10:00:00Z
  util::ScopedClock scoped{clock};
  Counters() {
    resetRelayHealthForTest();
    resetTransferUsageForTest();
  }
  ~Counters() {
    resetRelayHealthForTest();
    resetTransferUsageForTest();
  }
};

// The reply body is the same for a malformed sample as for a good one, so it is checked here and
// only the status goes back to the caller.
int post(const std::string& body) {
  net::ResponseRecorder w;
  net::Request r = net::makeRequest("POST", "/api/relay/sample", body);
  handleRelaySample(w, r);
  EXPECT_EQ(w.body(), "{\"ok\":true}\n");
  return w.code();
}

TEST(TransportHealth, SamplesCountByTransportAndOnlyUsableRoundTrips) {
  Counters c;
  // The name is trimmed, lowercased and its dash turned into an underscore, so this lands in
  // lan_tls. The reconnect counts, but the 60000 ms round trip does not: with it the average below
  // would be 30060, not 120.
  EXPECT_EQ(post(R"({"transport":" LAN-TLS ","rtt_ms":60000,"reconnect":true})"), 200);
  EXPECT_EQ(post(R"({"transport":"relay","rtt_ms":120})"), 200);
  // An unknown transport name is counted as offline.
  EXPECT_EQ(post(R"({"transport":"carrier-pigeon","rtt_ms":0})"), 200);
  EXPECT_EQ(post(R"({"transport":"   "})"), 200);  // blanks change nothing
  EXPECT_EQ(post(R"({"transport":5})"), 200);      // wrong type: ignored
  EXPECT_EQ(post("not json"), 200);
  EXPECT_EQ(post(std::string(5000, ' ') + R"({"transport":"mesh"})"), 200);  // over the cap
  json s = relayHealthSummary(30);
  EXPECT_EQ(s["by_transport"]["lan_tls"], 1);
  EXPECT_EQ(s["by_transport"]["relay"], 1);
  EXPECT_EQ(s["by_transport"]["offline"], 1);
  EXPECT_EQ(s["by_transport"]["mesh"], 0);
  EXPECT_EQ(s["samples"], 2);  // offline samples are not reached samples
  // One relay sample of the two that reached: 50 percent. Counting the offline one would give a
  // third.
  EXPECT_DOUBLE_EQ(s["relay_pct"].get<double>(), 50.0);
  EXPECT_EQ(s["avg_rtt_ms"], 120);
  EXPECT_EQ(s["reconnects"], 1);
  EXPECT_EQ(s["by_day"]["2026-06-26"]["rtt_samples"], 1);
  EXPECT_FALSE(s["by_day"]["2026-06-26"].contains("direct"));  // zero counters are left out
}

TEST(TransportHealth, OnlyOfflineSamplesAndTheNinetyDayLimit) {
  Counters c;
  noteTransport("none", 5, false);
  json s = relayHealthSummary(0);
  // Zero days falls back to 30.
  EXPECT_EQ(s["days"], 30);
  EXPECT_EQ(s["samples"], 0);
  // With no reached sample the share is 0, not a division by zero.
  EXPECT_EQ(s["relay_pct"], 0);
  // Unlike the daily entries, the totals list transports that have no samples.
  EXPECT_EQ(s["by_transport"].size(), 7u);
  // The first sample's day plus one on each of the next 90 days makes 91 days.
  for (int i = 0; i < 90; ++i) {
    c.clock.advance(std::chrono::hours(24));
    noteTransport("direct", 1, false);
  }
  // 91 days were stored before the last sample; the oldest is gone.
  json all = relayHealthSummary(365);
  EXPECT_EQ(all["by_day"].size(), 90u);
  EXPECT_FALSE(all["by_day"].contains("2026-06-26"));
  EXPECT_EQ(relayHealthSummary(1)["by_day"].size(), 2u);  // yesterday and today
}

TEST(Transfers, CountPerDeviceAndMonthAndSurviveARestart) {
  Counters c;
  countTransfer("dev-a", true, 100);
  countTransfer("dev-a", false, 7);
  // An empty device name is counted under "local".
  countTransfer("", false, 5);
  // Zero and negative sizes create no entry, so dev-b is missing from the snapshot.
  countTransfer("dev-b", true, 0);
  countTransfer("dev-b", true, -3);
  TransferSnapshot s = transferUsageSnapshot();
  EXPECT_EQ(s.byKey.size(), 2u);
  EXPECT_EQ(s.byKey["dev-a"].up, 100);
  EXPECT_EQ(s.byKey["local"].down, 5);
  EXPECT_EQ(s.up, 100);
  // 7 from dev-a and 5 from local.
  EXPECT_EQ(s.down, 12);
  ASSERT_TRUE(persistTransferUsage());
  EXPECT_EQ(json::parse(readAll(util::baseStateDir() + "/transfer_usage.json"))["dev-a"]["2026-06"]["up"], 100);

  resetTransferUsageForTest();  // a restart
  startTransferUsageFlusher();
  countTransfer("dev-a", true, 1);
  // Memory was cleared, so 101 can only be the saved 100 plus the new 1.
  EXPECT_EQ(transferUsageSnapshot().byKey["dev-a"].up, 101);
  // A new month starts from zero; the old one stays in the file.
  c.clock.advance(std::chrono::hours(24 * 10));
  EXPECT_TRUE(transferUsageSnapshot().byKey.empty());
}

TEST(Transfers, AFailedWriteIsRetriedAtTheNextFlush) {
  Counters c;
  countTransfer("dev-a", false, 9);
  {
    // The state folder cannot be created under a regular file.
    writeAll(c.dir / "blocker", "x");
    // Hides the fixture's folder only until the block ends; the retry below writes to the good one
    // again.
    env::ScopedOverride bad("XDG_STATE_HOME", c.dir / "blocker");
    EXPECT_FALSE(persistTransferUsage());
  }
  // Nothing was counted since the failure, so the failed attempt must have left the 9 bytes marked
  // as unsaved.
  ASSERT_TRUE(persistTransferUsage());
  EXPECT_EQ(json::parse(readAll(util::baseStateDir() + "/transfer_usage.json"))["dev-a"]["2026-06"]["down"], 9);
  EXPECT_TRUE(persistRelayHealth());  // nothing changed: nothing to write
  EXPECT_FALSE(util::fileExists(util::baseStateDir() + "/relay_health.json"));
}

TEST(CountingWriter, CountsTheBytesTheClientTook) {
  net::ResponseRecorder inner;
  countingResponseWriter w(inner);
  // Headers set on the wrapper must reach the inner writer, as checked at the end.
  w.header().set("Content-Type", "text/plain");
  w.write("hello ");
  w.write("world");
  EXPECT_EQ(w.n, 11);
  EXPECT_EQ(inner.body(), "hello world");
  EXPECT_EQ(inner.headers().get("Content-Type"), "text/plain");
}

// A body handed to the connection's loop is counted by its declared length;
// a writer that cannot hand it over counts nothing until it is written.
TEST(CountingWriter, ABodyHandedToTheLoopCountsItsDeclaredLength) {
  // Accepts everything and sends nothing, so no count can come from bytes passing through it.
  // loop() must return a reference and there is none to give, hence the abort.
  struct handedStream final : net::ResponseStream {
    bool send(std::string) override { return true; }
    void finish() override {}
    void abort() override {}
    size_t queuedBytes() const override { return 0; }
    void onClosed(std::function<void()>) override {}
    void whenBelow(size_t, std::function<void()>) override {}
    bool closed() const override { return false; }
    net::Loop& loop() override { std::abort(); }
  };
  struct handingWriter final : net::ResponseRecorder {
    std::shared_ptr<net::ResponseStream> detachStream() override { return std::make_shared<handedStream>(); }
  };
  handingWriter handing;
  countingResponseWriter w(handing);
  w.header().set("Content-Length", "5000");
  EXPECT_TRUE(w.detachStream());
  EXPECT_EQ(w.n, 5000);

  net::ResponseRecorder keeping;
  countingResponseWriter k(keeping);
  k.header().set("Content-Length", "5000");
  // The plain recorder returns no stream, so the declared 5000 must not be counted; bytes written
  // later would otherwise count twice.
  EXPECT_FALSE(k.detachStream());
  EXPECT_EQ(k.n, 0);
}

}  // namespace
}  // namespace usage
