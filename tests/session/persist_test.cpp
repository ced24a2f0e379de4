// Snapshot files: format, writes, and the restore rules of the durable host.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <set>

#include "session/persist.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace session {
namespace {

// A folder that lives as long as the object. Tests declare it before the environment override, so
// the override is undone before the folder goes.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/persist-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  // Lists folders and hidden files too, so comparing the whole set also reveals files that should
  // not be there. A folder that cannot be opened gives an empty set.
  std::set<std::string> names() const {
    std::set<std::string> out;
    DIR* d = ::opendir(path_.c_str());
    while (dirent* e = d ? ::readdir(d) : nullptr) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.insert(n);
    }
    if (d) ::closedir(d);
    return out;
  }

 private:
  std::string path_;
};

// Bypasses persistOne() and its id check, which lets a test plant records with crafted ids, a zero
// time or a file name that does not match the id.
void writeRecord(const std::string& dir, PersistedSession p, std::string fileName = "") {
  if (fileName.empty()) fileName = p.id + ".json";
  ASSERT_TRUE(util::writeFileAtomic(util::joinPath(dir, fileName), persistedSessionJSON(p)));
}

// The smallest useful record: no screen, ring or epoch. A savedAt of 0 means no time is known;
// persistOne() then stamps the current one.
PersistedSession rec(std::string id, int64_t savedAt, bool live) {
  PersistedSession p;
  p.id = std::move(id);
  p.shell = "cmd";
  p.title = "t";
  p.cols = 80;
  p.rows = 24;
  p.savedAt = savedAt;
  p.live = live;
  return p;
}

TEST(PersistFormat, KeysInOrderAndOmittedWhenEmpty) {
  PersistedSession p = rec("s7", 1700000000, false);
  // Comparing the exact text pins the key order as well as the omissions: a false live flag and a
  // zero epoch vanish just like empty strings.
  EXPECT_EQ(persistedSessionJSON(p),
            R"({"id":"s7","shell":"cmd","title":"t","cols":80,"rows":24,"saved_at":1700000000})");
  p.workspace = "/w";
  p.run = "claude --resume x";
  p.provider = "claude";
  p.harnessId = "claude";
  p.home = "both";
  p.live = true;
  p.ptyEpoch = 3;
  p.snapB64 = "AAE=";
  EXPECT_EQ(persistedSessionJSON(p),
            R"({"id":"s7","shell":"cmd","title":"t","workspace":"/w","run":"claude --resume x",)"
            R"("provider":"claude","harness_id":"claude","home":"both","live":true,"pty_epoch":3,)"
            R"("cols":80,"rows":24,"saved_at":1700000000,"snap_b64":"AAE="})");
  auto back = decodePersistedSession(persistedSessionJSON(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->run, p.run);
  EXPECT_TRUE(back->live);
  EXPECT_EQ(back->ptyEpoch, 3);
  EXPECT_EQ(back->snapB64, "AAE=");
}

// A raw screen is encoded piece by piece as it is written: the file is the
// one its whole encoding gives, on either side of the pieces' seams, and a
// write to disk reads back the same.
TEST(PersistFormat, RawScreenEncodesAsItsWholeEncoding) {
  TempDir dir;
  env::ScopedOverride state{"QUORVEL_BETA_STATE", dir.path()};
  // 49152 is a multiple of three, so its base64 ends without padding, while its neighbours and the
  // sizes 1 and 2 need some. 150001 bytes run over several such lengths and end in padding too.
  for (size_t n : {size_t(1), size_t(2), size_t(49151), size_t(49152), size_t(49153), size_t(150001)}) {
    std::string screen(n, '\0');
    // The bytes vary with their position, so a piece that was dropped, repeated or swapped would
    // change the result.
    for (size_t i = 0; i < n; i++) screen[i] = char((i * 7919) >> 3);
    PersistedSession whole = rec("s9", 1700000000, true);
    whole.snapB64 = util::base64Encode(screen);
    whole.ringB64 = "cmluZw==";
    // Both records hold the same screen, one already encoded in snapB64 and one raw in snap.
    // Clearing snapB64 leaves the raw bytes as the only source.
    PersistedSession streamed = whole;
    streamed.snapB64.clear();
    streamed.snap = screen;
    EXPECT_EQ(persistedSessionJSON(streamed), persistedSessionJSON(whole)) << n;
    // Every round writes the same id without setting a generation, and each write still replaces
    // the one before.
    ASSERT_TRUE(persistOne(streamed));
    auto back = decodePersistedSession(util::readFile(dir.path() + "/s9.json").value_or(""));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(decodeBase64Lenient(back->snapB64), screen) << n;
    EXPECT_EQ(back->ringB64, "cmluZw==");
  }
}

TEST(PersistFormat, DecodingIsLenientAboutCaseButNotTypes) {
  auto p = decodePersistedSession(R"({"ID":"s2","Shell":"bash","Live":true,"COLS":100,"rows":30,"extra":1})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, "s2");
  EXPECT_EQ(p->shell, "bash");
  EXPECT_TRUE(p->live);
  EXPECT_EQ(p->cols, 100);
  // A wrong type or a number out of range refuses the whole record, not just the field. 70000 does
  // not fit 16 bits and must not wrap round to 4464.
  EXPECT_FALSE(decodePersistedSession(R"({"id":"s2","cols":"80"})"));
  EXPECT_FALSE(decodePersistedSession(R"({"id":"s2","cols":70000})"));
  EXPECT_FALSE(decodePersistedSession("not json"));
  // Valid JSON, but not an object.
  EXPECT_FALSE(decodePersistedSession("[1]"));
}

TEST(PersistFormat, LenientBase64KeepsBytesBeforeAFault) {
  EXPECT_EQ(decodeBase64Lenient(util::base64Encode("hello world")), "hello world");
  EXPECT_EQ(decodeBase64Lenient(util::base64Encode("ab")), "ab");
  // The first eight characters decode to the six bytes of "hello "; decoding stops at the first
  // "!" and keeps them.
  EXPECT_EQ(decodeBase64Lenient("aGVsbG8g!!!!"), "hello ");
  EXPECT_EQ(decodeBase64Lenient("%%%%"), "");
}

TEST(PersistIds, OrdinalAndValidity) {
  // Ordinal 0 stands for "not a session id". Digits must run to the end, so "s1a" is not taken for
  // 1, whereas leading zeros are accepted and "s007" counts as 7.
  struct Case {
    const char* id;
    int64_t ordinal;
    bool valid;
  } cases[] = {{"s12", 12, true}, {"s3", 3, true}, {"x3", 0, false},  {"s", 0, false},
               {"s1a", 0, false}, {"", 0, false},  {"s007", 7, true}, {"s../x", 0, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(sessionIDOrdinal(c.id), c.ordinal) << c.id;
    EXPECT_EQ(validSessionID(c.id), c.valid) << c.id;
  }
}

TEST(PersistWrite, WritesIntoTheStateFolderAtomically) {
  TempDir d;
  std::string dir = util::joinPath(d.path(), "state");  // created on write
  env::ScopedOverride st("QUORVEL_BETA_STATE", dir);
  EXPECT_EQ(sessionStateDir(), dir);
  PersistedSession p = rec("s4", 0, true);
  p.generation = nextSnapshotGeneration();
  persistOne(p);
  struct stat sb;
  ASSERT_EQ(::stat(dir.c_str(), &sb), 0);
  // The folder is open to its owner only and the record readable by its owner only, since a
  // snapshot holds whatever was on the screen.
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/s4.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  auto back = decodePersistedSession(*util::readFile(dir + "/s4.json"));
  ASSERT_TRUE(back);
  // The record went in with savedAt 0, so a recent time here was filled in by persistOne().
  EXPECT_GT(back->savedAt, 1600000000);
  // No temporary file is left behind.
  DIR* dd = ::opendir(dir.c_str());
  int count = 0;
  while (dirent* e = ::readdir(dd)) count += e->d_name[0] != '.';
  ::closedir(dd);
  EXPECT_EQ(count, 1);
}

// A write that cannot land (a full disk fails the same way) is reported to
// the caller every time but logged once, until a write succeeds again.
TEST(PersistWrite, AFailedWriteIsReportedAndLoggedOnce) {
  TempDir d;
  // A plain file where a parent folder should be makes the write fail for every user, root
  // included, which permission bits would not.
  ASSERT_TRUE(util::writeFileAtomic(d.path() + "/plainfile", "x"));
  testing::internal::CaptureStderr();
  {
    // The inner scope ends the bad setting before the good one is made. Two failures come first,
    // so that the second can be seen to stay out of the log.
    env::ScopedOverride st("QUORVEL_BETA_STATE", d.path() + "/plainfile/sessions");
    EXPECT_FALSE(persistOne(rec("s21", 0, true)));
    EXPECT_FALSE(persistOne(rec("s21", 0, true)));
  }
  env::ScopedOverride st("QUORVEL_BETA_STATE", d.path() + "/ok");
  // The first success after the failures is what logs "written again".
  EXPECT_TRUE(persistOne(rec("s21", 0, true)));
  std::string log = testing::internal::GetCapturedStderr();
  auto first = log.find("cannot write the snapshot of s21");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("cannot write the snapshot of s21", first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("snapshot of s21 written again"), std::string::npos) << log;
  EXPECT_EQ(log.find(d.path()), std::string::npos) << "the log names the session, not the path";
}

TEST(PersistWrite, AnOlderRecordNeverReplacesANewerOne) {
  TempDir d;
  env::ScopedOverride st("QUORVEL_BETA_STATE", d.path());
  PersistedSession older = rec("s5", 0, true);
  older.title = "older";
  // The generation is drawn when the record is taken, and it decides which record wins. The order
  // in which the writes arrive does not.
  older.generation = nextSnapshotGeneration();
  PersistedSession newer = rec("s5", 0, true);
  newer.title = "newer";
  newer.generation = nextSnapshotGeneration();
  persistOne(newer);
  persistOne(older);  // a slow writer that took its record first
  EXPECT_EQ(decodePersistedSession(*util::readFile(d.path() + "/s5.json"))->title, "newer");
  // A later generation still gets through, so refusing the old record has not blocked the id.
  PersistedSession newest = rec("s5", 0, false);
  newest.title = "newest";
  newest.generation = nextSnapshotGeneration();
  persistOne(newest);
  EXPECT_EQ(decodePersistedSession(*util::readFile(d.path() + "/s5.json"))->title, "newest");
}

TEST(PersistWrite, CraftedIdsNeverLeaveTheFolder) {
  TempDir d;
  // The state folder sits one level down, so "../devices" plus ".json" would hit the devices.json
  // planted beside it.
  std::string dir = util::joinPath(d.path(), "sessions");
  ASSERT_TRUE(util::ensureDir(dir));
  env::ScopedOverride st("QUORVEL_BETA_STATE", dir);
  ASSERT_TRUE(util::writeFileAtomic(d.path() + "/devices.json", "{}"));
  persistOne(rec("../devices", 0, true));
  // Starts like a real id, so checking only the beginning would let it pass.
  persistOne(rec("s1/../../x", 0, true));
  EXPECT_EQ(*util::readFile(d.path() + "/devices.json"), "{}");
  EXPECT_EQ(d.names(), (std::set<std::string>{"devices.json", "sessions"}));
  for (const char* id : {"..", ".", "", "../devices", "..\\devices", "a/b"}) removePersisted(id);
  EXPECT_TRUE(util::fileExists(d.path() + "/devices.json"));
  // An ordinary id is still removed, which shows that the calls above did nothing because of their
  // ids.
  writeRecord(dir, rec("s9", 0, true));
  removePersisted("s9");
  EXPECT_FALSE(util::fileExists(dir + "/s9.json"));
}

TEST(PersistRestore, KeepsEveryLiveRecordAndTheNewestOthers) {
  // The counts fit a cap of 20 others and of 32 records in all, which live ones may exceed: with
  // 10 live 20 others stay, with 30 live 32 - 30 = 2, with 33 live none.
  struct Case {
    int live, others, keptOthers;
  } cases[] = {{10, 30, 20}, {30, 10, 2}, {33, 7, 0}, {0, 5, 5}};
  const int64_t now = 1800000000;
  for (const auto& c : cases) {
    TempDir d;
    int n = 0;
    for (int i = 0; i < c.live; ++i, ++n) writeRecord(d.path(), rec("s" + std::to_string(n + 1), now - 1000 + n, true));
    // The others follow the live records and so have later times and higher numbers. Live records
    // therefore survive although they are the older ones.
    for (int i = 0; i < c.others; ++i, ++n)
      writeRecord(d.path(), rec("s" + std::to_string(n + 1), now - 1000 + n, false));
    RestorePlan plan = planRestore(d.path(), now);
    int live = 0, others = 0;
    for (const auto& r : plan.keep) (r.live ? live : others)++;
    EXPECT_EQ(live, c.live);
    EXPECT_EQ(others, c.keptOthers);
    EXPECT_EQ(d.names().size(), size_t(c.live + c.keptOthers)) << "dropped files are deleted";
    // Kept others are the newest ones: the highest-numbered here.
    for (int i = c.live + c.others - c.keptOthers; i < c.live + c.others; ++i)
      EXPECT_TRUE(d.names().count("s" + std::to_string(i + 1) + ".json"));
    // Only kept records count towards the highest number: with 33 live and 7 dropped others it is
    // 33, not 40, as the dropped files are gone.
    EXPECT_EQ(plan.highestOrdinal, c.keptOthers ? c.live + c.others : c.live);
    // Newest first.
    EXPECT_TRUE(std::is_sorted(plan.keep.begin(), plan.keep.end(),
                               [](const auto& a, const auto& b) { return a.savedAt > b.savedAt; }));
  }
}

TEST(PersistRestore, AgesOutOldArchivedFilesOnly) {
  TempDir d;
  const int64_t now = 1800000000;
  writeRecord(d.path(), rec("s1", now - 8 * 86400, false));  // aged out
  writeRecord(d.path(), rec("s2", now - 30 * 86400, true));  // live: any age
  writeRecord(d.path(), rec("s3", 0, false));                // no time: never aged
  writeRecord(d.path(), rec("s4", now - 6 * 86400, false));
  RestorePlan plan = planRestore(d.path(), now);
  std::vector<std::string> ids;
  for (const auto& r : plan.keep) ids.push_back(r.id);
  // Newest first: 6 days, then 30 days, then the record without a time, whose 0 sorts as the
  // oldest.
  EXPECT_EQ(ids, (std::vector<std::string>{"s4", "s2", "s3"}));
  EXPECT_FALSE(d.names().count("s1.json"));
}

TEST(PersistRestore, EqualTimesSortByHigherNumber) {
  TempDir d;
  writeRecord(d.path(), rec("s3", 100, false));
  writeRecord(d.path(), rec("s12", 100, false));
  writeRecord(d.path(), rec("s4", 99, true));
  RestorePlan plan = planRestore(d.path(), 1000);
  ASSERT_EQ(plan.keep.size(), 3u);
  // The numbers are compared as numbers; as text, "s3" would come before "s12". Being live gives
  // s4 no precedence over a later saved time.
  EXPECT_EQ(plan.keep[0].id, "s12");
  EXPECT_EQ(plan.keep[1].id, "s3");
  EXPECT_EQ(plan.keep[2].id, "s4");
  EXPECT_EQ(plan.highestOrdinal, 12);
}

TEST(PersistRestore, SkipsBadFilesAndSetsThemAside) {
  TempDir d;
  ASSERT_TRUE(util::writeFileAtomic(d.path() + "/s1.json", "{broken"));
  // Readable JSON, but without an id it cannot be restored either.
  ASSERT_TRUE(util::writeFileAtomic(d.path() + "/s2.json", R"({"shell":"cmd","cols":1,"rows":1})"));
  writeRecord(d.path(), rec("s3", 0, true), "s30.json");        // id differs from the stem
  writeRecord(d.path(), rec("../devices", 0, true), "x.json");  // not a session id
  ASSERT_TRUE(util::writeFileAtomic(d.path() + "/notes.txt", "x"));
  // A folder named like a record is neither read nor renamed.
  ASSERT_EQ(::mkdir((d.path() + "/s8.json").c_str(), 0700), 0);
  PersistedSession ring = rec("s5", 0, false);
  ring.ringB64 = util::base64Encode("screen");
  writeRecord(d.path(), ring);
  RestorePlan plan = planRestore(d.path(), 1000);
  ASSERT_EQ(plan.keep.size(), 1u);
  EXPECT_EQ(plan.keep[0].id, "s5");
  EXPECT_EQ(decodeBase64Lenient(plan.keep[0].ringB64), "screen");
  // A snapshot that cannot be restored keeps its bytes under another name,
  // where a later session of the same id cannot write over it.
  std::set<std::string> names;
  for (std::string n : d.names()) {
    if (auto at = n.find(".corrupt-"); at != std::string::npos) {
      // The time in the suffix differs from run to run, so only its length is checked and it is
      // cut off before the names are compared.
      EXPECT_EQ(n.size() - at, std::string(".corrupt-20261216T210000Z").size()) << n;
      n = n.substr(0, at) + ".corrupt";
    }
    names.insert(n);
  }
  EXPECT_EQ(names, (std::set<std::string>{"s1.json.corrupt", "s2.json.corrupt", "s30.json.corrupt", "x.json.corrupt",
                                          "notes.txt", "s5.json", "s8.json"}));
}

TEST(PersistRestore, RemovesStaleTemporaryFiles) {
  TempDir d;
  // The real clock is needed here, because the age of a temporary file comes from the modification
  // time the file system gave it.
  const int64_t now = ::time(nullptr);
  ASSERT_TRUE(util::writeFileAtomic(d.path() + "/s1-abc.tmp", "x"));
  ASSERT_TRUE(util::writeFileAtomic(d.path() + "/s2-def.tmp", "x"));  // a write in progress
  ASSERT_TRUE(util::writeFileAtomic(d.path() + "/other.tmp", "x"));   // not ours
  struct utimbuf old {
    now - 3600, now - 3600
  };
  // Only the two files set back an hour are stale. other.tmp is just as old but survives on its
  // name, and s2-def.tmp survives on its age.
  ASSERT_EQ(::utime((d.path() + "/s1-abc.tmp").c_str(), &old), 0);
  ASSERT_EQ(::utime((d.path() + "/other.tmp").c_str(), &old), 0);
  planRestore(d.path(), now);
  EXPECT_EQ(d.names(), (std::set<std::string>{"s2-def.tmp", "other.tmp"}));
}

}  // namespace
}  // namespace session
