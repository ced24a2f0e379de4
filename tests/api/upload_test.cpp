// Uploads: the stored name of every client file name stays inside the
// uploads folder, a completed upload is stored whole, and a failed one
// leaves nothing behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/files/upload.hpp"
#include "net/recorder.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace api {
namespace {

namespace fs = std::filesystem;

// The fake clock's start, 1,800,000,000 s, is 2027-01-15 08:00:00 UTC.
constexpr std::string_view kStamp = "20270115-080000-";

// Checks uploads at three levels: how a client's file name becomes a stored name, which folder is
// chosen, and whole requests whose answers are compared with what is on disk. The naming test
// fixes the clock, and storedTail checks and removes the stamp and random part so that the rest
// can be compared. The UploadTest fixture points the uploads folder at a temporary place, and post
// feeds multipart bodies straight to handleUpload. The function here accepts the characters
// allowed in the random part.
bool urlSafe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The name after the time stamp and the random part.
std::string storedTail(const std::string& stored) {
  // The prefix is 23 characters: 16 of stamp, 6 random and a hyphen. Faults come back as marker
  // texts, so the caller's comparison fails and prints which part was wrong.
  if (stored.size() < kStamp.size() + 7 || stored.compare(0, kStamp.size(), kStamp) != 0) return "<bad stamp>";
  for (size_t i = kStamp.size(); i < kStamp.size() + 6; ++i)
    if (!urlSafe(stored[i])) return "<bad random part>";
  // The position is fixed because the random part may itself contain hyphens, so searching for one
  // could split the name too early.
  if (stored[kStamp.size() + 6] != '-') return "<missing hyphen>";
  return stored.substr(kStamp.size() + 7);
}

// Both kinds of slash and a drive prefix end a folder part, leading dots go, and an empty rest
// becomes "upload". Other characters turn into one underscore each, not one per byte: the accented
// letter, the space and the euro sign take six bytes but give three underscores. A stray invalid
// byte gives one as well.
TEST(SanitizeUpload, EveryNameStaysInTheFolder) {
  util::FakeClock clock;
  util::ScopedClock scoped(clock);
  struct {
    std::string in, tail;
  } cases[] = {
      {"My Report (1).pdf", "My_Report__1_.pdf"},
      {"..\\..\\report.txt", "report.txt"},
      {"../../etc/passwd", "passwd"},
      {"/abs/path/x.sh", "x.sh"},
      {".profile", "profile"},
      {"...hidden", "hidden"},
      {"...", "upload"},
      {"", "upload"},
      {".", "upload"},
      {"..", "upload"},
      {"dir/..", "upload"},
      {"dir/", "dir"},
      {"C:\\Windows\\System32\\x.dll", "x.dll"},
      {"C:evil.txt", "evil.txt"},
      {"\\\\server\\share\\doc.txt", "doc.txt"},
      {"caf\xC3\xA9 \xE2\x82\xAC.txt", "caf___.txt"},
      {"a\xFF"
       "b",
       "a_b"},
      {std::string("nul\0.txt", 8), "nul_.txt"},
      {"tab\there", "tab_here"},
      {"semi;colon&amp$(x)`y`", "semi_colon_amp__x__y_"},
      {"keep-these_chars.1", "keep-these_chars.1"},
  };
  const std::string dir = "/srv/uploads";
  for (const auto& c : cases) {
    std::string stored = sanitizeUpload(c.in);
    EXPECT_EQ(storedTail(stored), c.tail) << c.in;
    // Joined to the folder, the name is one element directly inside it.
    std::string path = util::joinPath(dir, stored);
    // Fails if any separator survived, since the parent would then be a deeper folder.
    EXPECT_EQ(util::dirName(path), dir) << c.in;
    EXPECT_EQ(stored.find('/'), std::string::npos) << c.in;
    EXPECT_NE(stored[0], '.') << c.in;
  }
  // A long name is cut to the 255 bytes a file name may hold.
  for (std::string longName : {std::string(5000, 'n') + ".txt", "\xC3\xA9" + std::string(3000, 'x')}) {
    std::string stored = sanitizeUpload(longName);
    EXPECT_EQ(stored.size(), 255u);
    // The random parts differ between calls, so only the 232 bytes after the 23-byte prefix are
    // compared. The first 300 bytes of the name already fill them, so the cut falls at the end and
    // the first name loses its ".txt".
    EXPECT_EQ(storedTail(stored), sanitizeUpload(longName.substr(0, 300)).substr(23, 255 - 23));
  }
  // Two uploads of one name in the same second get different names.
  EXPECT_NE(sanitizeUpload("same.txt"), sanitizeUpload("same.txt"));
}

TEST(UploadsDir, VariableElseBesideTheExecutable) {
  {
    // The inner block ends this override before the next one sets the variable to empty, which
    // counts as not set.
    env::ScopedOverride v("QUORVEL_BETA_UPLOADS", "/tmp/somewhere/up");
    EXPECT_EQ(uploadsDir(), "/tmp/somewhere/up");
  }
  env::ScopedOverride v("QUORVEL_BETA_UPLOADS", "");
  EXPECT_EQ(uploadsDir(), util::joinPath(util::executableDir(), "uploads"));
}

class UploadTest : public ::testing::Test {
 protected:
  // Neither level of nested/uploads is created here, so a successful upload must make both.
  // mkdtemp writes the final name into its argument, hence the writable string.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "upload-test-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    dir_ = root_ + "/nested/uploads";
    override_.emplace("QUORVEL_BETA_UPLOADS", dir_);
  }
  void TearDown() override {
    override_.reset();
    fs::remove_all(root_);
  }
  // Nothing is escaped, so backslashes in a file name reach the parser as they are. A quote in the
  // name would end it early.
  static std::string multipart(const std::string& field, const std::string& fileName, const std::string& content) {
    return "--BOUNDARY\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + fileName +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--BOUNDARY--\r\n";
  }
  net::ResponseRecorder post(const std::string& body,
                             const std::string& type = "multipart/form-data; boundary=BOUNDARY",
                             const std::string& method = "POST") {
    net::ResponseRecorder w;
    auto r = net::makeRequest(method, "/api/upload", body);
    r.headers.set("Content-Type", type);
    handleUpload(w, r);
    return w;
  }
  std::vector<std::string> folderEntries() {
    std::vector<std::string> out;
    // With an error code, a missing folder gives an empty list instead of an exception, so "empty"
    // also covers a folder never made.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_, ec)) out.push_back(e.path().filename().string());
    return out;
  }

  std::string root_, dir_;
  std::optional<env::ScopedOverride> override_;
};

TEST_F(UploadTest, StoresTheWholeFileUnderItsCleanName) {
  std::string content(300000, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values, NUL and line ends included, so a
  // copy that treats the content as text would show.
  for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7 + 3);
  auto w = post(multipart("file", "..\\..\\report.txt", content));
  ASSERT_EQ(w.code(), 200) << w.body();
  json v = util::jsonDecodeFirst(w.body()).value_or(json());
  std::string name = v["name"];
  // "-report.txt" is 11 characters. The real clock is in use here, so the stamp before it is not
  // compared.
  EXPECT_EQ(name.substr(name.size() - 11), "-report.txt");
  EXPECT_EQ(v["path"], dir_ + "/" + name);
  EXPECT_EQ(v["size"], content.size());
  EXPECT_EQ(util::readFile(dir_ + "/" + name).value_or(""), content);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the stored file is left: no temporary file beside it.
  EXPECT_EQ(folderEntries(), std::vector<std::string>{name});
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(UploadTest, RefusalsStoreNothing) {
  // An empty answer means that only the status is checked.
  struct {
    std::string body, type, method;
    int status;
    std::string answer;
  } cases[] = {
      {multipart("file", "a.txt", "x"), "multipart/form-data; boundary=BOUNDARY", "GET", 405, "method\n"},
      {multipart("other", "a.txt", "x"), "multipart/form-data; boundary=BOUNDARY", "POST", 400, "http: no such file\n"},
      {"plain", "text/plain", "POST", 400, "request Content-Type isn't multipart/form-data\n"},
      {"--BOUNDARY\r\ngarbage", "multipart/form-data; boundary=BOUNDARY", "POST", 400, ""},
  };
  for (const auto& c : cases) {
    auto w = post(c.body, c.type, c.method);
    EXPECT_EQ(w.code(), c.status) << c.body.substr(0, 20);
    if (!c.answer.empty()) { EXPECT_EQ(w.body(), c.answer); }
  }
  EXPECT_TRUE(folderEntries().empty());
}

TEST_F(UploadTest, AFailedWriteLeavesNothingBehind) {
  // The file-size limit makes the copy fail part-way (EFBIG instead of the
  // signal), as a full disk would.
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ign, &old);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Only the soft limit drops, so it can be raised again without privileges. At 4096 bytes the
  // 20000-byte file cannot be completed.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the signal action hold for the whole process, so only the upload runs under them
  // and the checks wait until both are restored.
  auto w = post(multipart("file", "big.bin", std::string(20000, 'z')));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(w.body(), "write failed\n");
  EXPECT_TRUE(folderEntries().empty());
}

TEST_F(UploadTest, AnUncreatableFolderIsAServerError) {
  // A plain file where a parent folder should be makes creation fail even for root, which missing
  // permissions would not.
  ASSERT_TRUE(util::writeFileAtomic(root_ + "/nested", "a file, not a folder"));
  auto w = post(multipart("file", "a.txt", "x"));
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(w.body(), "cannot create the uploads folder\n");
}

// A 5000-character name is stored (cut to 255 bytes), and no failure answer
// names a server path.
TEST_F(UploadTest, LongNamesAreStoredAndErrorsNameNoPath) {
  auto w = post(multipart("file", std::string(5000, 'q') + ".bin", "data"));
  ASSERT_EQ(w.code(), 200) << w.body();
  json v = util::jsonDecodeFirst(w.body()).value_or(json());
  std::string name = v["name"];
  EXPECT_EQ(name.size(), 255u);
  EXPECT_EQ(util::readFile(dir_ + "/" + name).value_or(""), "data");
  // A folder that cannot be written to: the answer says what failed, the
  // path stays in the log.
  ASSERT_TRUE(util::ensureDir(dir_));
  // The folder exists, so the creation step passes, but no file can be made in it, even by root;
  // the failure thus comes at the write.
  override_.emplace("QUORVEL_BETA_UPLOADS", "/proc/self");
  w = post(multipart("file", "a.txt", "x"));
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(w.body().find("/proc"), std::string::npos) << w.body();
  // The fixture's own root folder has "upload-" in its name, so this would catch that path as
  // well.
  EXPECT_EQ(w.body().find("upload-"), std::string::npos) << w.body();
}

}  // namespace
}  // namespace api
