// The event listing's resume point.
#include <gtest/gtest.h>

#include "runs/agent_events.hpp"
#include "util/json.hpp"

namespace runs {
namespace {

// Four events in list order. e-2 and e-3 share a second and e-4 has an unreadable time, so a
// cutoff by time and one by id give different answers.
std::vector<notify::Event> events() {
  std::vector<notify::Event> v;
  const char* times[] = {"2026-01-01T00:00:01Z", "2026-01-01T00:00:02Z", "2026-01-01T00:00:02Z", "bad"};
  for (int i = 0; i < 4; ++i) {
    notify::Event e;
    e.ID = "e-" + std::to_string(i + 1);
    e.Type = "info";
    e.Created = times[i];
    v.push_back(e);
  }
  return v;
}

std::vector<std::string> ids(const std::vector<notify::Event>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.ID);
  return out;
}

TEST(AgentEvents, SinceByTimeAndById) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(eventsSince(events(), "")), (V{"e-1", "e-2", "e-3", "e-4"}));
  // Same-second events are left out by time; an unparsable time is listed.
  EXPECT_EQ(ids(eventsSince(events(), "2026-01-01T00:00:01Z")), (V{"e-2", "e-3", "e-4"}));
  EXPECT_EQ(ids(eventsSince(events(), "2026-01-01T00:00:02Z")), (V{"e-4"}));
  // By id the place in the list counts, not the time: e-3 is kept although it has the same second
  // as e-2.
  EXPECT_EQ(ids(eventsSince(events(), "e-2")), (V{"e-3", "e-4"}));
  // An id that is not in the list gives nothing, while an empty resume point gives the whole list.
  EXPECT_TRUE(eventsSince(events(), "e-99").empty());
}

TEST(AgentEvents, JsonLeavesEmptyFieldsOut) {
  notify::Event e;
  e.ID = "e-1";
  e.Session = "s3";
  e.Type = "approval";
  e.Created = "2026-01-01T00:00:01Z";
  // Set so that its absence from the JSON below means something.
  e.SessionName = "hidden";
  e.Expires = 7;
  auto j = agentEventJSON(e);
  EXPECT_EQ(util::jsonEncode(j),
            R"({"id":"e-1","run_id":"s3","type":"approval","created":"2026-01-01T00:00:01Z","expires":7})");
}

}  // namespace
}  // namespace runs
