/*
 * Appends two entries to the run ledger under a temporary state folder and a fake clock, then
 * compares the file byte for byte, which pins key order, omitted fields and the timestamp form.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "session/run_ledger.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/file_probe.hpp"
#include "util/temp_dir.hpp"

TEST(RunLedger, EntryOrderOmissionsAndTime) {
  ::TempDir t;
  env::ScopedOverride xdg("XDG_STATE_HOME", t.path);
  env::ScopedOverride ch("TARVIK_CHANNEL", std::nullopt);
  // Half a second past 1800000000, which is written as 08:00:00.5Z with no trailing zeros.
  util::FakeClock clock(util::WallTime(std::chrono::nanoseconds(1'800'000'000'500'000'000)));
  util::ScopedClock sc(clock);

  session::runLedgerEntry e;
  e.Event = "close";
  e.RunID = e.SessionID = "s1";
  e.Outcome = "exited";
  e.ApprovalCountWindow = 2;
  session::appendRunLedger(e);
  session::runLedgerEntry kept;
  // A timestamp already set is kept; the first entry, without one, takes the clock's.
  kept.TS = "2020-01-01T00:00:00Z";
  kept.Event = "start";
  session::appendRunLedger(kept);

  EXPECT_EQ(session::runLedgerPath(), t.path + "/tarvik/run_ledger.jsonl");
  EXPECT_EQ(slurp(session::runLedgerPath()),
            "{\"ts\":\"2027-01-15T08:00:00.5Z\",\"event\":\"close\",\"run_id\":\"s1\",\"session_id\":\"s1\","
            "\"outcome\":\"exited\",\"approval_count_window\":2}\n"
            "{\"ts\":\"2020-01-01T00:00:00Z\",\"event\":\"start\",\"run_id\":\"\",\"session_id\":\"\"}\n");
}
