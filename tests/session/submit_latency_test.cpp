/*
 * Follows one latency sample from submit to settle. Starting it records the time up to the Enter,
 * and the first output and the settle are then measured from that Enter. Each accepted change
 * raises the revision that the encoded frame carries, while a refused one leaves it alone.
 */
#include <gtest/gtest.h>

#include "session/latency.hpp"
#include "util/json.hpp"

using namespace std::chrono_literals;

TEST(Latency, SampleLifecycleAndFrames) {
  session::LatencyBook b;
  util::WallTime t{std::chrono::seconds(1'800'000'000)};
  util::WallTime enter = t + 612ms;
  EXPECT_EQ(b.start("sub-00000001", t, enter), 612);
  EXPECT_EQ(session::latencyFrame(b.last),
            R"({"type":"latency","revision":1,"submit_id":"sub-00000001","pc_submit_ms":612,)"
            R"("measured_at":"2027-01-15T08:00:00.612Z"})");

  EXPECT_TRUE(b.captureFirstOutput(enter + 120ms));
  EXPECT_FALSE(b.captureFirstOutput(enter + 300ms));  // only the first output counts
  EXPECT_EQ(b.last.Revision, 2u);
  // Counted from the Enter, not from the submit: 120 rather than 612 + 120 = 732.
  EXPECT_EQ(b.last.FirstOutputMS, 120);

  EXPECT_TRUE(b.settle("done", enter + 5s));
  // measured_at is still the time of the Enter, 612 ms after t, and does not move when the sample
  // settles.
  EXPECT_EQ(session::latencyFrame(b.last),
            R"({"type":"latency","revision":3,"submit_id":"sub-00000001","pc_submit_ms":612,)"
            R"("terminal_first_output_ms":120,"turn_settled_ms":5000,"settled_state":"done",)"
            R"("measured_at":"2027-01-15T08:00:00.612Z"})");
  // The sample is closed: later output or settling changes nothing.
  EXPECT_FALSE(b.settle("waiting", enter + 6s));
  EXPECT_FALSE(b.captureFirstOutput(enter + 7s));
  EXPECT_EQ(b.rev, 3u);
}

TEST(Latency, SettleBeforeOutputAndMillisRules) {
  session::LatencyBook b;
  util::WallTime t{std::chrono::seconds(1'800'000'000)};
  b.start("auto-1", t, t);
  EXPECT_EQ(b.last.PCSubmitMS, 0);
  EXPECT_TRUE(b.settle("error", t + 2s));
  // With no output before the settle the field stays unset and the JSON below leaves it out, while
  // a pc_submit_ms of zero is still written.
  EXPECT_FALSE(b.last.FirstOutputMS);
  EXPECT_EQ(util::jsonEncode(session::latencyJSON(b.last)),
            R"({"revision":2,"submit_id":"auto-1","pc_submit_ms":0,"turn_settled_ms":2000,)"
            R"("settled_state":"error","measured_at":"2027-01-15T08:00:00Z"})");

  EXPECT_EQ(session::nonNegativeMillis(t + 1999us, t), 1);        // fractions cut off
  EXPECT_EQ(session::nonNegativeMillis(t, t + 1s), 0);            // before the start
  EXPECT_EQ(session::nonNegativeMillis(t, util::WallTime{}), 0);  // zero start
}
