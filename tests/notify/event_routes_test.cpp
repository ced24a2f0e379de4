// The event list, the server-sent event form and the CLI state files.
#include <gtest/gtest.h>

#include "hook_test_support.hpp"
#include "notify/event_routes.hpp"
#include "util/clock.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

using namespace notify;
using namespace std::chrono_literals;

namespace {

TEST(EventList, EmptyAndOrderedAndEscaped) {
  auto n = hooktest::quietNotifier();
  net::ResponseRecorder w;
  auto r = net::makeRequest("GET", "/api/events");
  serveEvents(*n, w, r);
  EXPECT_EQ(w.body(), "{\"events\":[]}\n");

  n->emitTagged("", "info", "a <b> & c", "", "", "", 0);
  // A lone 0xFF is not valid UTF-8. It must leave as U+FFFD (EF BF BD), or the parse below would
  // reject the whole list.
  n->emitTagged("", "status", std::string("bad \xFF byte"), "", "", "", 0);
  net::ResponseRecorder w2;
  serveEvents(*n, w2, r);
  EXPECT_EQ(w2.headers().get("Content-Type"), "application/json");
  // This looks at the raw body because parsing would turn the escapes back into plain characters.
  EXPECT_NE(w2.body().find("a \\u003cb\\u003e \\u0026 c"), std::string::npos);
  json doc = json::parse(w2.body());
  ASSERT_EQ(doc["events"].size(), 2u);
  EXPECT_EQ(doc["events"][0]["type"], "info");
  EXPECT_EQ(doc["events"][1]["summary"], "bad \xEF\xBF\xBD byte");
}

TEST(EventList, SSEMessageForm) {
  Event e;
  e.ID = "e1-1";
  e.Type = "info";
  e.Summary = "line\nbreak";
  net::ResponseRecorder w;
  writeSSE(w, e);
  // A blank line ends a server-sent event, so a raw line break from the summary would split the
  // message; the JSON has to carry it escaped.
  EXPECT_EQ(w.body(), "data: " + encodeEvent(e) + "\n\n");
  EXPECT_EQ(w.body().find('\n'), w.body().size() - 2);  // the JSON stays on one line
}

class CLIState : public ::testing::Test {
 protected:
  // The ASSERTs leave only this helper when they fail; the test that called it goes on.
  void write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(util::ensureDir(folder));
    ASSERT_TRUE(util::writeFileAtomic(folder + "/" + name, text));
  }
  hooktest::Scratch dir;
  // Built from dir, so it must be declared after it. The cache test points it at another folder
  // before writing.
  std::string folder = dir.path + "/sessionstate";
  util::FakeClock clock;
  util::ScopedClock useClock{clock};
};

TEST_F(CLIState, FilesAgesAndShapes) {
  // Taken from the fake clock, so the ages of 60 s and 25 h below are exact however long the test
  // runs.
  const int64_t now = util::unixSeconds(util::now());
  write("ctx_a.json", util::sprintf(R"({"session":"s1","contextUsedPct":42,"effort":"high","updated":%lld,"other":1})",
                                    (long long)(now - 60)));
  write("ctx_b.json", R"({"session":"s2","contextUsedPct":null,"updated":0})");  // age unknown: used
  write("ctx_c.json", util::sprintf(R"({"session":"s3","contextUsedPct":10,"updated":%lld})",
                                    (long long)(now - 25 * 3600)));  // stale
  write("ctx_d.json", R"({"session":"s4","contextUsedPct":12.5})");  // a fraction: invalid
  write("ctx_e.json", R"({"session":"s5","effort":3})");             // wrong type: invalid
  write("ctx_f.json", R"({"contextUsedPct":5})");                    // no session
  write("ctx_g.json", "not json");
  write("other.json", R"({"session":"s6","contextUsedPct":7})");  // not a ctx_ file
  write("ctx_h.txt", R"({"session":"s6","contextUsedPct":7})");
  // Two files for one session: the later name wins.
  write("ctx_x1.json", R"({"session":"s7","contextUsedPct":1})");
  write("ctx_x2.json", R"({"session":"s7","contextUsedPct":2})");
  // A directory can match the name pattern too, and must not count as a state file or stop the
  // scan.
  ASSERT_TRUE(util::ensureDir(folder + "/ctx_dir.json"));
  // Oversized files are skipped without being parsed.
  write("ctx_huge.json", R"({"session":"s8","contextUsedPct":9,"pad":")" + std::string(kCLIStateFileCap, 'p') + "\"}");

  CLIStateMap m = readCLIStateDir(folder);
  // Only s1, s2 and s7 remain. A bad file costs just its own entry, wherever it comes in the
  // listing.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m["s1"].ContextPct, 42);
  EXPECT_EQ(m["s1"].Effort, "high");
  EXPECT_EQ(m["s1"].UpdatedAt, util::rfc3339(util::fromUnixSeconds(now - 60)));
  // A null percentage reads as 0, and an update time of 0 gives an empty string, not a date in
  // 1970.
  EXPECT_EQ(m["s2"].ContextPct, 0);
  EXPECT_EQ(m["s2"].UpdatedAt, "");
  EXPECT_EQ(m["s7"].ContextPct, 2);
  EXPECT_TRUE(readCLIStateDir(dir.path + "/missing").empty());
}

TEST_F(CLIState, CachedForOneSecond) {
  env::ScopedOverride state("XDG_STATE_HOME", dir.path + "/state");
  // The cache outlives a test, so it is cleared here to drop what an earlier one loaded, and again
  // at the end so that this scratch folder's state does not leak into the next.
  resetCLIStateCacheForTest();
  std::string base = util::baseStateDir();
  folder = base + "/sessionstate";
  write("ctx_a.json", R"({"session":"s1","contextUsedPct":5})");
  auto first = loadSessionCLIState();
  EXPECT_EQ(first->at("s1").ContextPct, 5);
  write("ctx_a.json", R"({"session":"s1","contextUsedPct":6})");
  clock.advance(900ms);
  // The file already says 6, so a result equal to the first shows that it was not read again.
  EXPECT_EQ(loadSessionCLIState(), first);
  clock.advance(100ms);
  // 900 ms and 100 ms make exactly one second, at which the cached value no longer counts.
  EXPECT_EQ(loadSessionCLIState()->at("s1").ContextPct, 6);
  resetCLIStateCacheForTest();
}

}  // namespace
