// Pulls from a peer agent: a loopback server plays the peer, serving the
// real download route or a misbehaving stand-in.
#include <atomic>
#include <condition_variable>
#include <thread>

#include "files/grants.hpp"
#include "files/handlers.hpp"
#include "files/pull.hpp"
#include "files_fixture.hpp"
#include "net/server.hpp"
#include "util/crypto.hpp"

using namespace files_test;
using namespace std::chrono_literals;

namespace {

class Pull : public FilesFixture {
 protected:
  void SetUp() override {
    FilesFixture::SetUp();
    files::resetPullsForTest();
    files::resetFileGrantsForTest();
    data.resize(3 << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 5);
    src = root + "/src/big file & more.bin";
    writeFile(src, data);
    std::filesystem::create_directories(root + "/in");
  }
  void TearDown() override {
    release();
    if (server) server->stop();
    server.reset();
    files::resetPullsForTest();
    FilesFixture::TearDown();
  }
  // The peer: `h` or the real download route.
  void startPeer(net::Handler h = files::handleFilesGet) {
    auto s = net::Server::start("127.0.0.1:0", [this, h](net::ResponseWriter& w, net::Request& r) {
      {
        std::lock_guard lk(mu);
        ranges.push_back(r.headers.get("Range"));
        paths.push_back(r.query("path"));
      }
      h(w, r);
    });
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
  }
  // An idle limit no loaded machine reaches between two reads: only the test
  // of a silent peer shortens it.
  files::PullTiming timing{std::chrono::seconds(60), std::chrono::minutes(5), std::chrono::milliseconds(20)};
  net::ResponseRecorder pull(const json& body) {
    return call([this](net::ResponseWriter& w, net::Request& r) { files::handleFilesPullWith(w, r, timing); },
                req("POST", "/api/files/pull", util::jsonEncode(body)));
  }
  json start(const std::string& dst, const std::string& grant = "") {
    std::string g = grant.empty() ? files::newFileGrant(src).token : grant;
    auto w = pull(json{{"url", "http://" + server->addr()}, {"grant", g}, {"src", src}, {"dst", dst}});
    EXPECT_EQ(w.code(), 200) << w.body();
    return body(w);
  }
  json waitJob(const std::string& id) {
    json j;
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto w = call(files::handleFilesPullStatus, req("GET", "/api/files/pull/status?id=" + id));
      j = body(w);
      if (j["status"] != "running") return j;
      std::this_thread::sleep_for(10ms);
    }
    return j;
  }
  void release() {
    std::lock_guard lk(mu);
    gateOpen = true;
    cv.notify_all();
  }
  bool waitGate() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 120s, [&] { return gateOpen; });
  }

  std::string data, src;
  std::unique_ptr<net::Server> server;
  std::mutex mu;
  std::condition_variable cv;
  bool gateOpen = false;
  std::vector<std::string> ranges, paths;
};

TEST_F(Pull, FetchesThroughAGrantWithAnAwkwardName) {
  startPeer();
  auto j = start(root + "/in/copy.bin");
  ASSERT_TRUE(j["id"].get<std::string>().starts_with("pl_"));
  EXPECT_EQ(j["id"].get<std::string>().size(), 19u);
  auto done = waitJob(j["id"]);
  EXPECT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["written"], data.size());
  EXPECT_EQ(done["total"], data.size());
  EXPECT_EQ(readFile(root + "/in/copy.bin"), data);
  EXPECT_FALSE(exists(root + "/in/copy.bin.part"));
  std::lock_guard lk(mu);
  EXPECT_EQ(paths.at(0), src);  // spaces and "&" arrive intact
}

TEST_F(Pull, ACutTransferResumesFromWhatArrived) {
  std::atomic<int> calls{0};
  startPeer([&](net::ResponseWriter& w, net::Request& r) {
    if (calls++ == 0) {
      w.header().set("Content-Length", std::to_string(data.size()));
      w.writeHeader(200);
      w.write(std::string_view(data).substr(0, 1 << 20));
      w.flush();
      return;  // the connection drops short of the declared length
    }
    files::handleFilesGet(w, r);
  });
  auto j = start(root + "/in/cut.bin", files::newFileGrant(src).token);
  auto done = waitJob(j["id"]);
  EXPECT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(readFile(root + "/in/cut.bin"), data);
  std::lock_guard lk(mu);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "");
  EXPECT_EQ(ranges[1], "bytes=1048576-");
}

TEST_F(Pull, APeerThatGoesSilentIsRetried) {
  timing.idle = std::chrono::seconds(2);
  std::atomic<int> calls{0};
  startPeer([&](net::ResponseWriter& w, net::Request& r) {
    if (calls++ == 0) {
      w.header().set("Content-Length", std::to_string(data.size()));
      w.writeHeader(200);
      w.write(std::string_view(data).substr(0, 1000));
      w.flush();
      waitGate();  // silent until the test ends, past any idle limit
      return;
    }
    files::handleFilesGet(w, r);
  });
  auto j = start(root + "/in/stall.bin");
  auto done = waitJob(j["id"]);
  EXPECT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(readFile(root + "/in/stall.bin"), data);
  release();
}

TEST_F(Pull, RefusalsOfThePeerEndTheJobAtOnce) {
  startPeer();
  auto j = start(root + "/in/x.bin", "fg_not-a-grant");
  auto done = waitJob(j["id"]);
  EXPECT_EQ(done["status"], "error");
  EXPECT_EQ(done["error"], "source: http 401");
  EXPECT_FALSE(exists(root + "/in/x.bin"));
  std::lock_guard lk(mu);
  EXPECT_EQ(ranges.size(), 1u);  // no retries
}

// A source larger than the per-file limit, whether it says so or streams
// without end, fails the job; like any failed job it leaves no part behind.
TEST_F(Pull, TheLimitCutsOffASourceAndFailuresLeaveNoPart) {
  std::atomic<int> mode{0};
  startPeer([&](net::ResponseWriter& w, net::Request& r) {
    if (mode == 0) return files::handleFilesGet(w, r);  // declares 3 MiB
    if (mode == 1) {                                    // no length, no end
      w.writeHeader(200);
      std::string chunk(65536, 'z');
      for (int i = 0; i < 1024 && w.write(chunk); ++i) w.flush();
      return;
    }
    w.header().set("Content-Length", std::to_string(data.size()));  // always cut short
    w.writeHeader(200);
    w.write(std::string_view(data).substr(0, 1000));
    w.flush();
  });
  const std::string limitError = "source exceeds the file size limit (1048576 bytes)";
  struct Case {
    int mode;
    const char* dst;
    bool overLimit;
  } cases[] = {{0, "/in/declared.bin", true}, {1, "/in/endless.bin", true}, {2, "/in/cut.bin", false}};
  for (auto& c : cases) {
    mode = c.mode;
    set("QUORVEL_BETA_FILES_MAX_FILE", c.overLimit ? "1048576" : "");
    auto j = start(root + c.dst);
    auto done = waitJob(j["id"]);
    EXPECT_EQ(done["status"], "error") << c.dst;
    if (c.overLimit) { EXPECT_EQ(done["error"], limitError) << c.dst; }
    EXPECT_FALSE(exists(root + c.dst)) << c.dst;
    EXPECT_FALSE(exists(root + c.dst + ".part")) << c.dst;
  }
}

TEST_F(Pull, StartRequestChecks) {
  startPeer();
  std::string g = files::newFileGrant(src).token;
  EXPECT_EQ(pull(json{{"url", "ftp://x"}, {"grant", g}, {"src", src}}).body(), "bad url\n");
  EXPECT_EQ(pull(json{{"url", "http:///path"}, {"grant", g}, {"src", src}}).body(), "bad url\n");
  EXPECT_EQ(pull(json{{"url", "http://h"}, {"src", src}}).body(), "grant+src required\n");
  EXPECT_EQ(pull(json{{"url", "http://h"}, {"grant", g}, {"src", "  "}}).body(), "grant+src required\n");
  EXPECT_EQ(pull(json{{"url", "http://h"}, {"grant", g}, {"src", src}, {"dst", outside + "/x"}}).code(), 403);
  EXPECT_EQ(call(files::handleFilesPull, req("POST", "/api/files/pull", "nope")).body(), "bad json\n");
  // An existing file is never written into.
  writeFile(root + "/in/exists.bin", "mine");
  auto w = pull(json{{"url", "http://h"}, {"grant", g}, {"src", src}, {"dst", root + "/in/exists.bin"}});
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(readFile(root + "/in/exists.bin"), "mine");
  EXPECT_EQ(call(files::handleFilesPullStatus, req("GET", "/api/files/pull/status?id=pl_none")).body(),
            "unknown job\n");
}

TEST_F(Pull, WithoutADestinationItLandsInTheInbox) {
  set("QUORVEL_BETA_FILES_WRITE_ROOTS", std::nullopt);
  startPeer();
  auto w = pull(json{{"url", "http://" + server->addr()},
                     {"grant", files::newFileGrant(src).token},
                     {"src", "C:\\docs\\report final.pdf"}});
  ASSERT_EQ(w.code(), 200) << w.body();
  std::string dst = body(w)["dst"];
  EXPECT_TRUE(dst.starts_with(home + "/Downloads/Tarvik/")) << dst;
  EXPECT_TRUE(dst.ends_with("-report_final.pdf")) << dst;
  waitJob(body(w)["id"]);
}

TEST_F(Pull, ThirtyTwoAtOnce) {
  // The jobs wait at the gate without a byte until all 33 have been asked
  // for: their idle limit (the fixture's) outlasts that on a slow
  // (sanitized, loaded) machine.
  startPeer([&](net::ResponseWriter& w, net::Request& r) {
    waitGate();
    files::handleFilesGet(w, r);
  });
  std::vector<std::string> ids;
  for (int i = 0; i < 32; ++i) ids.push_back(start(root + "/in/p" + std::to_string(i))["id"]);
  auto w = pull(json{{"url", "http://" + server->addr()}, {"grant", "g"}, {"src", src}, {"dst", root + "/in/p33"}});
  EXPECT_EQ(w.code(), 429);
  EXPECT_EQ(w.body(), "too many pulls\n");
  release();
  for (auto& id : ids) EXPECT_EQ(waitJob(id)["status"], "done");
  auto again = start(root + "/in/p33");
  EXPECT_EQ(waitJob(again["id"])["status"], "done");
  // Finished jobs stay visible until their keeping time has passed and a
  // pull starts: the start of `again` kept them for the hour.
  EXPECT_EQ(call(files::handleFilesPullStatus, req("GET", "/api/files/pull/status?id=" + ids[0])).code(), 200);
  timing.keepFinished = std::chrono::milliseconds(0);
  auto last = start(root + "/in/p34");
  EXPECT_EQ(call(files::handleFilesPullStatus, req("GET", "/api/files/pull/status?id=" + ids[0])).code(), 404);
  // The pull's thread must be done before the peer and the process go away.
  EXPECT_EQ(waitJob(last["id"])["status"], "done");
}

}  // namespace
