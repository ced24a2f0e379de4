// Uploads: fresh, replacing and resumed, limits, digests, marks and the
// one-writer rule.
#include <sys/xattr.h>

#include <condition_variable>
#include <thread>

#include "files/handlers.hpp"
#include "files_fixture.hpp"
#include "util/crypto.hpp"
#include "util/strings.hpp"

using namespace files_test;

namespace {

// Sends its data, then fails as a dropped connection does.
class BrokenBody : public net::BodySource {
 public:
  explicit BrokenBody(std::string d) : data_(std::move(d)) {}
  // The first read hands over data and the next one fails, so the handler has already received
  // part of the upload when the error arrives.
  util::Result<size_t> read(std::string& out, size_t max) override {
    if (sent_) return util::fail("connection reset");
    sent_ = true;
    size_t n = std::min(max, data_.size());
    out.append(data_, 0, n);
    return n;
  }

 private:
  std::string data_;
  bool sent_ = false;
};

// Sends its data once released.
class GatedBody : public net::BodySource {
 public:
  explicit GatedBody(std::string d) : data_(std::move(d)) {}
  // The wait gives up the mutex, so waitReading() and release() can run meanwhile. Once open,
  // reads no longer block: the first sends the data and a later one returns 0, which marks the
  // end. The ten-second limit turns a hang into a failed read.
  util::Result<size_t> read(std::string& out, size_t max) override {
    std::unique_lock lk(mu_);
    reading_ = true;
    cv_.notify_all();
    if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return open_; })) return util::fail("timeout");
    size_t n = std::min(max, data_.size() - pos_);
    out.append(data_, pos_, n);
    pos_ += n;
    return n;
  }
  // Returns true once the handler is inside read(), which means its upload is under way and has
  // not finished.
  bool waitReading() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return reading_; });
  }
  void release() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Both flags are guarded by mu_ and are never reset, so a wait that begins late still sees them.
  bool reading_ = false, open_ = false;
  std::string data_;
  size_t pos_ = 0;
};

class Upload : public FilesFixture {
 protected:
  // The query is added after the path, so it has to begin with "&". dest is read at each call, and
  // a test may point it elsewhere between uploads.
  net::ResponseRecorder put(const std::string& query, const std::string& data, const std::string& token = kOwner) {
    return call(files::handleFilesPut, req("POST", "/api/files/put?path=" + q(dest) + query, data, token));
  }
  std::string dest;
  void SetUp() override {
    // The base set-up comes first because dest is built from the root.
    FilesFixture::SetUp();
    dest = root + "/up.bin";
  }
};

std::string hex(const std::string& s) { return util::sha256Hex(s); }

TEST_F(Upload, FreshWithTotalAndDigest) {
  // The digest is sent in upper case and must still match; the reply gives it as sha256Hex writes
  // it.
  auto w = put("&total=10&sha256=" + util::toUpper(hex("0123456789")), "0123456789");
  ASSERT_EQ(w.code(), 200) << w.body();
  auto b = body(w);
  EXPECT_EQ(b["written"], 10);
  EXPECT_EQ(b["size"], 10);
  EXPECT_EQ(b["complete"], true);
  EXPECT_EQ(b["sha256"], hex("0123456789"));
  EXPECT_EQ(b["path"], dest);
}

TEST_F(Upload, ResumedInTwoParts) {
  std::string all(100, 'z');
  // Each byte holds its own position, so a part written at the wrong place would show in the
  // content.
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<char>(i);
  std::string query = "&total=100&sha256=" + hex(all);
  auto w = put("&off=0" + query, all.substr(0, 40));
  ASSERT_EQ(w.code(), 200) << w.body();
  // With 40 of 100 bytes there is no final digest yet, so the field is empty and the expected one
  // is not compared.
  EXPECT_EQ(body(w)["complete"], false);
  EXPECT_EQ(body(w)["sha256"], "");
  // A wrong offset names the real size and the offset asked for.
  w = put("&off=30" + query, all.substr(30));
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(body(w)["error"], "resume offset mismatch");
  EXPECT_EQ(body(w)["size"], 40);
  EXPECT_EQ(body(w)["expected_off"], 30);
  // Too much for the declared total: this part is dropped, the first kept.
  w = put("&off=40" + query, all.substr(40) + "extra");
  // 40 bytes on disk plus 65 sent make 105, over the declared 100.
  EXPECT_EQ(w.code(), 413);
  EXPECT_EQ(w.body(), "upload exceeded declared total\n");
  EXPECT_EQ(readFile(dest), all.substr(0, 40));
  w = put("&off=40" + query, all.substr(40));
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(body(w)["complete"], true);
  EXPECT_EQ(body(w)["sha256"], hex(all));
  EXPECT_EQ(readFile(dest), all);
}

TEST_F(Upload, AppendsWithoutTotalKeepTheRightDigest) {
  // Every such request is complete; the digest continues from the last part.
  std::string sofar;
  // The parts hold 1000 to 1003 bytes, so the offsets are 0, 1000, 2001 and 3003. The uneven sizes
  // keep them off round block boundaries.
  for (int i = 0; i < 4; ++i) {
    std::string part(1000 + i, static_cast<char>('a' + i));
    auto w = put("&off=" + std::to_string(sofar.size()), part);
    sofar += part;
    ASSERT_EQ(w.code(), 200) << w.body();
    EXPECT_EQ(body(w)["sha256"], hex(sofar)) << i;
  }
  // A file changed behind the upload's back is hashed from the disk.
  writeFile(dest, "other");
  // The offset fits the new five-byte file, so the append is accepted. A digest carried on from
  // the earlier parts would be wrong here.
  auto w = put("&off=5", "++");
  EXPECT_EQ(body(w)["sha256"], hex("other++"));
}

TEST_F(Upload, Refusals) {
  auto w = put("&off=5", "abc");
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(body(w)["error"], "resume destination missing");
  EXPECT_EQ(body(w)["size"], 0);
  EXPECT_EQ(body(w)["expected_off"], 5);
  // Cutting one character leaves 63 hex digits, one short of a SHA-256.
  EXPECT_EQ(put("&sha256=" + hex("x").substr(1), "x").body(), "bad sha256\n");
  EXPECT_EQ(put("&off=-1", "x").body(), "bad off\n");
  EXPECT_EQ(put("&total=x", "x").body(), "bad total\n");
  // A missing parent folder gives 403 on this route.
  EXPECT_EQ(call(files::handleFilesPut, req("POST", "/api/files/put?path=" + q(root + "/no/x"), "x")).code(), 403);
  EXPECT_EQ(call(files::handleFilesPut, req("POST", "/api/files/put?path=" + q(root), "x")).body(),
            "path is a directory\n");
  EXPECT_EQ(call(files::handleFilesPut, req("GET", "/api/files/put?path=" + q(dest))).code(), 405);

  // Fresh onto an existing file; "Replace" is not "replace".
  writeFile(dest, "old!");
  w = put("", "new");
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(body(w)["error"], "destination exists");
  EXPECT_EQ(body(w)["size"], 4);
  EXPECT_EQ(put("&mode=Replace", "new").code(), 409);
  EXPECT_EQ(put("&mode=replace", "new").code(), 200);
  EXPECT_EQ(readFile(dest), "new");
}

TEST_F(Upload, ReplacesFilesWithNamesUpToTheLongestAllowed) {
  // 255 bytes is the usual longest file name on Linux. A temporary name made by adding to the full
  // name would not fit, so the longest names are the ones at risk.
  for (size_t len : {230u, 237u, 250u, 255u}) {
    SCOPED_TRACE(len);
    dest = root + "/" + std::string(len - 4, 'n') + ".txt";
    ASSERT_EQ(put("", "old").code(), 200);
    auto w = put("&mode=replace", "new");
    ASSERT_EQ(w.code(), 200) << w.body();
    EXPECT_EQ(readFile(dest), "new");
    // Each file is removed so that the final count of zero can only be broken by a leftover
    // temporary.
    std::filesystem::remove(dest);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root), {}), 0);  // no temporary left
}

TEST_F(Upload, LimitsLeaveNothingBehind) {
  auto w = put("&total=100", std::string(120, 'x'));
  EXPECT_EQ(w.code(), 413);
  EXPECT_FALSE(exists(dest));
  set("QUORVEL_BETA_FILES_MAX_FILE", "50");
  auto r = req("POST", "/api/files/put?path=" + q(dest), std::string(51, 'x'));
  // The header is set by hand so that the declared length alone can be refused.
  r.headers.set("Content-Length", "51");
  w = call(files::handleFilesPut, r);
  EXPECT_EQ(w.code(), 413);
  EXPECT_EQ(w.body(), "file exceeds configured quota\n");
  // Without a declared length the body cap stops it.
  w = put("", std::string(51, 'x'));
  EXPECT_EQ(w.body(), "file exceeds configured quota\n");
  EXPECT_FALSE(exists(dest));
  // One byte is sent, so it is the declared total that breaks the limit of 50.
  EXPECT_EQ(put("&total=51", "x").code(), 413);
}

TEST_F(Upload, WrongDigestRemovesTheFile) {
  // The first part already differs from nothing expected: at 3 of 6 bytes the upload is incomplete
  // and the digest is not judged.
  auto w = put("&off=0&total=6&sha256=" + hex("abcdef"), "abc");
  ASSERT_EQ(w.code(), 200);
  w = put("&off=3&total=6&sha256=" + hex("abcdef"), "xyz");
  EXPECT_EQ(w.code(), 422);
  EXPECT_EQ(body(w)["error"], "sha256 mismatch");
  EXPECT_EQ(body(w)["expected"], hex("abcdef"));
  // The digest covers both parts, "abc" and "xyz", not just the last request.
  EXPECT_EQ(body(w)["actual"], hex("abcxyz"));
  EXPECT_FALSE(exists(dest));
}

TEST_F(Upload, AFailedReplaceKeepsTheOldFile) {
  writeFile(dest, "precious");
  auto r = req("POST", "/api/files/put?path=" + q(dest) + "&mode=replace");
  r.body = std::make_shared<BrokenBody>("half a new fi");
  auto w = call(files::handleFilesPut, r);
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(w.body(), "write failed\n");
  EXPECT_EQ(readFile(dest), "precious");
  // No temporary is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root), {}), 1);
  // A replacement over the declared total also leaves it.
  EXPECT_EQ(put("&mode=replace&total=2", "abc").code(), 413);
  EXPECT_EQ(readFile(dest), "precious");
  // An aborted resumed part is cut back.
  auto r2 = req("POST", "/api/files/put?path=" + q(dest) + "&off=8");
  // "precious" is 8 bytes long, so the part starts at its end, and whatever was written of "more"
  // has to be cut off again.
  r2.body = std::make_shared<BrokenBody>("more");
  EXPECT_EQ(call(files::handleFilesPut, r2).code(), 500);
  EXPECT_EQ(readFile(dest), "precious");
}

TEST_F(Upload, ASecondWriterOfOnePathIsTurnedAway) {
  auto gated = std::make_shared<GatedBody>("first");
  auto r = req("POST", "/api/files/put?path=" + q(dest) + "&off=0");
  r.body = gated;
  net::ResponseRecorder first;
  std::thread t([&] { files::handleFilesPut(first, r); });
  // The second upload may start only after this. Otherwise it could come first and take the path
  // itself.
  ASSERT_TRUE(gated->waitReading());
  auto w = put("&off=0", "second");
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(body(w)["error"], "upload in progress");
  gated->release();
  // The first reply is written by the other thread, so it may be read only after the join.
  t.join();
  EXPECT_EQ(first.code(), 200);
  EXPECT_EQ(readFile(dest), "first");
}

TEST_F(Upload, DeviceUploadsAreMarked) {
  ASSERT_EQ(put("", "from phone", deviceToken).code(), 200);
  char buf[64] = {};
  ssize_t n = ::getxattr(dest.c_str(), "user.xdg.origin.url", buf, sizeof buf);
  // Some file systems have no user attributes; the test is then skipped, since the mark cannot be
  // stored.
  if (n < 0 && errno == ENOTSUP) GTEST_SKIP() << "no user attributes on this file system";
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "about:tarvik-inbox");
  EXPECT_FALSE(exists(dest + ":Zone.Identifier"));
  std::string own = root + "/owner.bin";
  ASSERT_EQ(call(files::handleFilesPut, req("POST", "/api/files/put?path=" + q(own), "mine")).code(), 200);
  // The owner's own upload carries no mark, so reading the attribute fails.
  EXPECT_LT(::getxattr(own.c_str(), "user.xdg.origin.url", buf, sizeof buf), 0);
}

}  // namespace
