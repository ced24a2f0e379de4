// The chat view, tool runs, cards, launch options and latency samples, over
// sessions without consoles and transcripts in a temporary home folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "api/chat/chat_routes.hpp"
#include "chat/chat_cards.hpp"
#include "chat/chat_latency.hpp"
#include "chat/transcript_fixture.hpp"
#include "net/recorder.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "session/session_start.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/temp_dir.hpp"

using namespace chatfx;
namespace fs = std::filesystem;

namespace {

void setMtime(const std::string& path, util::WallTime t) {
  // utimensat wants whole seconds and the remaining nanoseconds apart: 2.5 s becomes 2 and
  // 500000000. The first entry is the access time, the second the modification time. The split
  // suits times from 1970 on, where the remainder is not negative.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2] = {{time_t(ns / 1000000000), long(ns % 1000000000)},
                           {time_t(ns / 1000000000), long(ns % 1000000000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// Handlers are called directly with a recorder, with no server or token wrapper between, so the
// status codes seen here are the handlers' own.
class ChatView : public ::testing::Test {
 protected:
  ::TempDir home;
  // Members are built in declaration order: the folder must exist before these overrides read its
  // path, and the manager comes last. Destruction runs backwards, so the environment is restored
  // before the folder goes.
  env::ScopedOverride homeEnv{"HOME", home.path};
  env::ScopedOverride stateEnv{"XDG_STATE_HOME", home.path + "/state"};
  // With no channel set, the latency test can expect stored samples to say "stable".
  env::ScopedOverride channelEnv{"TARVIK_CHANNEL", std::nullopt};
  session::ManagerPtr m = session::NewManager();

  // Builds a session without a console and hands it to the manager. Giving `outputAt` makes it
  // look as if it last printed then; without it the session has printed nothing, and its card may
  // lack a time.
  session::SessionPtr add(const std::string& id, const std::string& harness, const std::string& provider,
                          const std::string& transcript = "", bool archived = false,
                          std::optional<util::WallTime> outputAt = std::nullopt) {
    session::SessionOptions start = archived ? sesstest::archivedStart() : session::SessionOptions{};
    start.console.bornAt = util::now();
    // The clock has to be in the options before the session is constructed, so that the chunk
    // ingested below is stamped with `outputAt` and not with the present.
    if (outputAt) start.clock = std::make_shared<util::FakeClock>(*outputAt);
    auto s = std::make_shared<session::Session>(start);
    s->ID = id;
    s->Shell = "bash";
    if (outputAt) {
      // The console printed at `outputAt`.
      s->startOutput(term::kRingMinBytes, 80, 24);
      s->ingestChunk(std::make_shared<const std::string>("output"));
    }
    // Provider and harness are set separately because support can follow from either one; some
    // tests leave the harness empty.
    s->record().update([&](session::RunInfo& rec) {
      rec.harnessId = harness;
      rec.provider = provider;
      rec.workspace = home.path + "/proj";
      rec.transcriptPath = transcript;
    });
    EXPECT_TRUE(m->adopt(s));
    return s;
  }
  // A Claude Code transcript of `n` user prompts "p1".."pn".
  std::string claudeTranscript(const std::string& name, int n) {
    std::string dir = home.path + "/.claude/projects/proj";
    fs::create_directories(dir);
    std::string path = dir + "/" + name + ".jsonl";
    std::vector<std::string> lines;
    // One prompt per line makes turn counts and line numbers agree, which the paging checks depend
    // on.
    for (int i = 1; i <= n; ++i) lines.push_back(claudeUser("p" + std::to_string(i)));
    writeLines(path, lines);
    return path;
  }
  // Picks the handler by path prefix, with the chat view as the fallback, so the longer paths must
  // be tested first. An expected error returns the raw body as a JSON string, which tests compare
  // directly with the error text. An undecodable body gives null.
  json get(std::string target, int wantCode = 200) {
    net::ResponseRecorder w;
    auto r = net::makeRequest("GET", target);
    if (target.starts_with("/api/chat/tools")) api::handleChatToolRun(*m, w, r);
    else if (target.starts_with("/api/chat/sessions")) api::handleChatSessions(*m, w, r);
    else if (target.starts_with("/api/chat/launch-options")) api::handleChatLaunchOptions(*m, w, r);
    else api::handleChatView(*m, w, r);
    EXPECT_EQ(w.code(), wantCode) << target << " " << w.body();
    if (wantCode != 200) return json(w.body());
    auto v = util::jsonDecodeFirst(w.body());
    EXPECT_TRUE(v) << w.body();
    return v ? *v : json();
  }
};

TEST_F(ChatView, PagesLimitsAndCursors) {
  std::string path = claudeTranscript("a", 250);
  add("s1", "claude-code", "claude", path);
  // Limits that are unreadable or outside 1 to 500 fall back to 200 and are not clamped: 501 gives
  // 200 turns, where clamping would give all 250. `has_more` means that the page was filled, so a
  // limit of 250 on 250 turns says true, and 251 says false.
  struct {
    std::string limit;
    size_t turns;
    bool hasMore;
  } cases[] = {{"0", 200, true},    {"-5", 200, true},  {"501", 200, true}, {"x", 200, true},
               {"500", 250, false}, {"250", 250, true}, {"251", 250, false}};
  for (const auto& c : cases) {
    auto v = get("/api/chat?id=s1&limit=" + c.limit);
    ASSERT_TRUE(v.is_object()) << c.limit;
    EXPECT_EQ(v["contract_version"], "tarvik.chat.v2");
    EXPECT_EQ(v["turns"].size(), c.turns) << c.limit;
    EXPECT_EQ(v["has_more"], c.hasMore) << c.limit;
    EXPECT_EQ(v["ready"], true);
    EXPECT_EQ(v["provider"], "claude");
    EXPECT_EQ(v["session"]["id"], "s1");
  }
  // Keys come out sorted at the top level; the card keeps its own order.
  auto v = get("/api/chat?id=%20s1%20&tail=50");
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // Comparing the whole list catches an added field as well as a lost one.
  EXPECT_EQ(keys, (std::vector<std::string>{"contract_version", "cursor", "has_more", "id", "provider", "ready",
                                            "reset", "server_lag_ms", "session", "supported", "tail_start", "turns"}));
  EXPECT_EQ(v["id"], "s1");
  EXPECT_EQ(v["turns"].size(), 50u);
  // The last 50 of 250 lines start at 200, and the cursor points past the last line, ready to be
  // sent back as `after`.
  EXPECT_EQ(v["tail_start"], 200);
  EXPECT_EQ(v["cursor"], 250);
  // The page after the cursor is empty; a cursor past the end resets.
  v = get("/api/chat?id=s1&after=250");
  EXPECT_EQ(v["turns"].size(), 0u);
  // A page without turns has no lag to report, so it says -1 although the file was written moments
  // ago.
  EXPECT_EQ(v["server_lag_ms"], -1);
  v = get("/api/chat?id=s1&after=900&limit=10");
  EXPECT_EQ(v["reset"], true);
  EXPECT_EQ(v["turns"].size(), 10u);
  // Scrolling back before line 30 in windows of 20 lines.
  v = get("/api/chat?id=s1&before=30&tail=20&limit=500");
  EXPECT_EQ(v["before"], 30);
  EXPECT_EQ(v["has_more"], false);
  EXPECT_EQ(v["tail_start"], 10);
  EXPECT_EQ(v["turns"].size(), 20u);
  // A backward page carries no cursor, so scrolling up cannot move the client's live position.
  EXPECT_FALSE(v.contains("cursor"));
  v = get("/api/chat?id=s1&before=5");
  EXPECT_EQ(v["tail_start"], 0);
  EXPECT_EQ(v["turns"].size(), 5u);
}

TEST_F(ChatView, ServerLagFollowsTheFileAge) {
  std::string path = claudeTranscript("a", 3);
  add("s1", "claude-code", "claude", path);
  setMtime(path, util::now() - std::chrono::seconds(2));
  int64_t lag = get("/api/chat?id=s1")["server_lag_ms"].get<int64_t>();
  // A file 2 s old gives about 2000 ms. The lower bound leaves room for rounding, the upper one
  // for a slow machine.
  EXPECT_GE(lag, 1900);
  EXPECT_LT(lag, 5000);
  setMtime(path, util::now() - std::chrono::seconds(61));
  // An age of 61 s is taken as a quiet conversation and reported as -1, not as a lag of 61000 ms.
  EXPECT_EQ(get("/api/chat?id=s1")["server_lag_ms"], -1);
}

TEST_F(ChatView, NotSupportedPendingAndErrors) {
  add("ps", "", "powershell");
  add("cx", "codex", "openai");
  // The whole object is compared: an unsupported session answers 200 with these two fields and no
  // cursor or turns.
  EXPECT_EQ(get("/api/chat?id=ps"), (json{{"supported", false}, {"reason", "no transcript for this harness"}}));
  auto v = get("/api/chat?id=cx&tail=50");
  EXPECT_EQ(v["ready"], false);
  EXPECT_EQ(v["reason"], "transcript_pending");
  // A pending transcript still gives a cursor of 0 and an empty list, so a client can treat it
  // like an empty page and ask again.
  EXPECT_EQ(v["cursor"], 0);
  EXPECT_EQ(v["turns"], json::array());
  EXPECT_EQ(get("/api/chat?id=%20", 400), "id required\n");
  EXPECT_EQ(get("/api/chat?id=nope", 404), "no such session\n");
  // The parameters are checked before support: `ps` has no transcript at all, yet seq 0 gives 400
  // and not the `supported: false` that seq 3 gets below.
  EXPECT_EQ(get("/api/chat/tools?id=ps&seq=0", 400), "id and seq required\n");
  EXPECT_EQ(get("/api/chat/tools?seq=3", 400), "id and seq required\n");
  EXPECT_EQ(get("/api/chat/tools?id=nope&seq=3", 404), "no such session\n");
  EXPECT_EQ(get("/api/chat/tools?id=ps&seq=3"), (json{{"supported", false}}));
}

TEST_F(ChatView, HermesWithoutASessionIDIsUnmatched) {
  // No hermes on the PATH: the session-list discovery finds nothing.
  env::ScopedOverride path{"PATH", home.path + "/no-tools"};
  auto s = add("h1", "hermes", "hermes");
  auto v = get("/api/chat?id=h1");
  EXPECT_EQ(v["ready"], false);
  EXPECT_EQ(v["reason"], "hermes_session_unmatched");
  EXPECT_EQ(v["session"]["supported"], true);
  EXPECT_EQ(v["session"]["transcript_ready"], false);
  // The id in the resume command is enough to match the conversation: the card turns ready with no
  // transcript path set.
  s->record().update([&](session::RunInfo& rec) { rec.run = "hermes --resume 20250101_120000_abcd"; });
  EXPECT_EQ(get("/api/chat/sessions")["sessions"][0]["transcript_ready"], true);
}

TEST_F(ChatView, ToolRunSteps) {
  std::string dir = home.path + "/.claude/projects/proj";
  fs::create_directories(dir);
  std::string path = dir + "/t.jsonl";
  writeLines(
      path, {claudeUser("go"), claudeAssistant(json::array({toolUse("Bash", {{"command", "ls"}}, "t1")})),
             toolResult("t1", true), claudeAssistant(json::array({toolUse("Read", {{"file_path", "/a/b.txt"}}, "t2")})),
             toolResult("t2", false), assistantText("done")});
  add("s1", "claude-code", "claude", path);
  auto v = get("/api/chat/tools?id=s1&seq=2");
  EXPECT_EQ(v["supported"], true);
  EXPECT_EQ(v["seq"], 2);
  ASSERT_EQ(v["steps"].size(), 1u) << v.dump();
  EXPECT_EQ(v["steps"][0]["name"], "Bash");
  EXPECT_EQ(v["steps"][0]["failed"], true);
  v = get("/api/chat/tools?id=s1&seq=4");
  ASSERT_EQ(v["steps"].size(), 1u) << v.dump();
  EXPECT_EQ(v["steps"][0]["name"], "Read");
  // The flag may be left out for a step that succeeded, so absence counts as false.
  EXPECT_FALSE(v["steps"][0].value("failed", false));
}

TEST_F(ChatView, CardsListAndOrder) {
  std::string path = claudeTranscript("a", 2);
  auto term = add("term", "claude-code", "claude", path);
  // A session whose home is "terminal" stays off the list: five are added, four are expected
  // below.
  term->record().update([&](session::RunInfo& rec) { rec.home = "terminal"; });
  add("gl", "gemini-live", "gemini");
  auto base = util::WallTime(std::chrono::seconds(1700000000));
  // As text "20.5Z" sorts before "20Z", because '.' precedes 'Z', so ordering by string would put
  // this card behind "ps". The times themselves must be compared.
  add("an", "", "Anthropic", "", false, base + std::chrono::milliseconds(500));  // "...:20.5Z"
  // Given the latest time of all, an hour ahead, this one must still come last, because archived
  // cards follow the live ones.
  add("arch", "claude-code", "claude", "", /*archived=*/true, util::now() + std::chrono::hours(1));
  auto ps = add("ps", "", "powershell", "", false, base);  // "...:20Z"
  ps->record().update([&](session::RunInfo& rec) { rec.home = "both"; });

  auto v = get("/api/chat/sessions");
  EXPECT_EQ(v["contract_version"], "tarvik.chat.v2");
  std::vector<std::string> ids;
  for (auto& c : v["sessions"]) ids.push_back(c["id"]);
  ASSERT_EQ(ids.size(), 4u) << v.dump();
  EXPECT_EQ(ids[0], "an");  // the later time, though it sorts first as text
  EXPECT_EQ(ids[1], "ps");
  EXPECT_EQ(ids[2], "gl");  // no time: after the timed live cards
  EXPECT_EQ(ids[3], "arch");
  // Reads `v` at the time of the call, so after the list is fetched again it searches the new one.
  // An unknown id gives null.
  auto card = [&](const std::string& id) {
    for (auto& c : v["sessions"])
      if (c["id"] == id) return c;
    return json();
  };
  // No harness is set here; the provider alone, whatever its letter case, makes the session
  // supported.
  EXPECT_EQ(card("an")["supported"], true);
  EXPECT_EQ(card("gl")["supported"], false);
  // Without a transcript to take a title from, the harness name is used. The card "term" below is
  // titled with its first prompt instead.
  EXPECT_EQ(card("gl")["title"], "gemini-live");
  EXPECT_EQ(card("ps")["supported"], false);
  EXPECT_EQ(card("ps")["transcript_ready"], false);
  EXPECT_EQ(card("arch")["state"], "closed");
  EXPECT_EQ(card("an")["state"], "idle");
  // Half a second prints as ".5", without trailing zeros.
  EXPECT_EQ(card("an")["updated_at"], "2023-11-14T22:13:20.5Z");

  // Changing the home alone brings the hidden session into the next list; nothing has to be
  // registered again.
  term->record().update([&](session::RunInfo& rec) { rec.home = "both"; });
  v = get("/api/chat/sessions");
  auto t = card("term");
  ASSERT_TRUE(t.is_object()) << v.dump();
  EXPECT_EQ(t["transcript_ready"], true);
  EXPECT_EQ(t["transcript_bytes"], int64_t(fs::file_size(path)));
  EXPECT_EQ(t["title"], "p1");
  EXPECT_EQ(t["home"], "both");
  ASSERT_TRUE(t.contains("updated_at"));

  net::ResponseRecorder w;
  // get() sends GET requests, so the refused method needs its own request.
  auto r = net::makeRequest("POST", "/api/chat/sessions");
  api::handleChatSessions(*m, w, r);
  EXPECT_EQ(w.code(), 405);
  EXPECT_EQ(w.body(), "method\n");
}

TEST(ChatCards, StaleRunningAndCapability) {
  auto now = util::WallTime(std::chrono::seconds(1000));
  // A "running" state last backed up 91 s ago falls back to "idle", while 30 s is still believed.
  // With both flags set, the same 91 s leave it running.
  EXPECT_EQ(chat::staleRunningFallback("running", false, false, now - std::chrono::seconds(91), now), "idle");
  EXPECT_EQ(chat::staleRunningFallback("running", false, false, now - std::chrono::seconds(30), now), "running");
  EXPECT_EQ(chat::staleRunningFallback("running", true, true, now - std::chrono::seconds(91), now), "running");
}

TEST_F(ChatView, LaunchOptionsOfferFiveHarnesses) {
  // None of the tools can be found on this PATH, yet all five are offered: the list does not
  // depend on what is installed.
  env::ScopedOverride path{"PATH", home.path + "/nothing"};
  auto v = get("/api/chat/launch-options");
  EXPECT_EQ(v["contract_version"], "tarvik.chat.launch.v1");
  std::vector<std::string> ids;
  for (auto& p : v["providers"]) {
    ids.push_back(p["id"]);
    EXPECT_FALSE(p.contains("skills")) << p["id"];
    // The field may be missing where there is no such hook, so absence is read as false and Claude
    // Code alone must say true.
    EXPECT_EQ(p.value("has_done_hook", false), p["id"] == "claude-code");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"claude-code", "codex", "gemini", "hermes", "grok"}));
  EXPECT_TRUE(v["workspaces"].is_array());
}

// ---- latency samples ----

net::ResponseRecorder postSample(const std::string& body, const std::string& method = "POST") {
  net::ResponseRecorder w;
  auto r = net::makeRequest(method, "/api/chat/latency", body);
  api::handleChatLatencyReport(w, r);
  return w;
}

TEST_F(ChatView, LatencySamplesAreCheckedAndStored) {
  EXPECT_EQ(postSample("", "GET").code(), 405);
  // The body is well-formed JSON but more than 9000 bytes long.
  EXPECT_EQ(postSample("{\"note\":\"" + std::string(9000, 'x') + "\"}").code(), 400);
  // A number written as a string is refused, not converted.
  EXPECT_EQ(postSample(R"({"server_lag_ms":"12"})").body(), "bad sample\n");
  EXPECT_EQ(postSample("nope").code(), 400);
  // Three values are overruled here. The round trip of 700000 ms is above the 600000 limit, so it
  // is stored as 0 with a note; the total is recomputed as 40 + 0, not taken as 1; and the channel
  // comes from the server, not from "dev". The missing time is filled in. No session "s1" exists,
  // and the sample is accepted all the same.
  EXPECT_EQ(postSample(R"({"session_id":"s1","server_lag_ms":40,"client_rtt_ms":700000,"channel":"dev","total_ms":1})")
                .code(),
            204);
  // A negative round trip is discarded too, and the mark is appended to the client's note after a
  // space.
  EXPECT_EQ(postSample(R"({"at":"x","server_lag_ms":5,"client_rtt_ms":-1,"note":"slow <net>"})").code(), 204);
  // The limit itself is still valid, which gives a total of 5 + 600000.
  EXPECT_EQ(postSample(R"({"at":"y","server_lag_ms":5,"client_rtt_ms":600000})").code(), 204);
  auto [samples, err] = chat::readChatLatency();
  ASSERT_EQ(err, "");
  // Three samples were accepted; the refused requests must leave nothing in the file.
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].clientRttMs, 0);
  EXPECT_EQ(samples[0].totalMs, 40);
  EXPECT_EQ(samples[0].note, "client_rtt_discarded");
  EXPECT_EQ(samples[0].channel, "stable");
  EXPECT_TRUE(samples[0].at.ends_with("Z")) << samples[0].at;
  EXPECT_EQ(samples[1].note, "slow <net> client_rtt_discarded");
  EXPECT_EQ(samples[2].clientRttMs, 600000);
  EXPECT_EQ(samples[2].totalMs, 600005);
  // The raw file is read because parsing would turn the escapes back into angle brackets and hide
  // how they were stored.
  std::ifstream f(chat::chatLatencyPath());
  std::string all((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(all.find("slow \\u003cnet\\u003e"), std::string::npos) << all;
  struct stat st {};
  ASSERT_EQ(::stat(chat::chatLatencyPath().c_str(), &st), 0);
  // Notes and session ids are readable by the owner alone. The mask drops the file type bits from
  // the mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ChatLatency, PercentileRanks) {
  // The values come in descending order, from n × 10 down to 10, so the function has to do its own
  // sorting.
  auto upTo = [](int n) {
    std::vector<int64_t> v;
    for (int i = n; i >= 1; --i) v.push_back(i * 10);
    return v;
  };
  struct {
    int n;
    int64_t p50, p95;
  } cases[] = {{10, 50, 100}, {20, 100, 190}, {30, 150, 290}, {1, 10, 10}};
  // The expected values follow the nearest rank, rounded up: for 30 values the 95th percentile is
  // at 28.5, so the 29th value, 290, is taken. An actual sample is returned, with no interpolation
  // between two. An empty list gives 0.
  for (const auto& c : cases) {
    EXPECT_EQ(chat::percentileMS(upTo(c.n), 0.5), c.p50) << c.n;
    EXPECT_EQ(chat::percentileMS(upTo(c.n), 0.95), c.p95) << c.n;
  }
  EXPECT_EQ(chat::percentileMS({}, 0.5), 0);
}

TEST_F(ChatView, LatencyReportAndCommand) {
  std::string path = chat::chatLatencyPath();
  testing::internal::CaptureStdout();
  // No samples counts as failure, so a script can tell it from a real report by the exit status.
  EXPECT_EQ(chat::runChatLatencyDiag(), 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "chat latency — " + path +
                     "\n  NO SAMPLES. Open a conversation on the phone and let a few turns arrive.\n"
                     "  Until this file has data, no speed claim about Chat can be verified.\n");
  fs::create_directories(fs::path(path).parent_path());
  // Three unusable lines: no JSON, JSON that is not an object, and an object cut short. They must
  // be skipped without spoiling the rest, so the report still counts 30.
  std::string lines = "not json\n[1]\n{broken\n";
  for (int i = 1; i <= 30; ++i)
    lines +=
        util::jsonEncode(json{
            {"at", "t" + std::to_string(i)}, {"server_lag_ms", i}, {"client_rtt_ms", 100 * i}, {"total_ms", 101 * i}}) +
        "\n";
  writeLines(path, {lines}, false);
  testing::internal::CaptureStdout();
  EXPECT_EQ(chat::runChatLatencyDiag(), 0);
  out = testing::internal::GetCapturedStdout();
  // For 30 samples the ranks are 15 and 29. That gives 15 and 29 ms of server lag, 1500 and 2900
  // ms of round trip, and totals of 1515 and 2929 ms.
  EXPECT_EQ(out, "chat latency — " + path +
                     "\n  samples: 30\n"
                     "  disk -> screen (total) p50   1515 ms   p95   2929 ms\n"
                     "    server lag           p50     15 ms   p95     29 ms   <- poll cadence (plan A5)\n"
                     "    client rtt           p50   1500 ms   p95   2900 ms   <- relay + payload + render\n"
                     "  first: t1\n  last:  t30\n");
  writeLines(path, {R"({"at":"only","server_lag_ms":3,"client_rtt_ms":4,"total_ms":7})"});
  auto [samples, err] = chat::readChatLatency();
  auto report = chat::chatLatencyReport(samples);
  // A single sample is reported with a warning and supplies both percentiles. Exactly 30, as
  // above, is enough to go without the warning.
  EXPECT_NE(report.find("samples: 1   ⚠ FEWER THAN 30"), std::string::npos) << report;
  EXPECT_NE(report.find("p50      7 ms   p95      7 ms"), std::string::npos) << report;
  // A file the command cannot read ends it before any report.
  fs::remove(path);
  // A folder in the file's place makes reading fail even when the tests run as root, which removed
  // permissions would not.
  fs::create_directories(path);
  testing::internal::CaptureStdout();
  EXPECT_EQ(chat::runChatLatencyDiag(), 1);
  out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.starts_with("chat-latency: ")) << out;
}

}  // namespace
