// Support bundles: redacted entries, never an overwrite, never a followed link.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "diag/diagnostics.hpp"
#include "ops/status.hpp"
#include "ops/support_bundle.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/statepaths.hpp"

namespace {

class SupportBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ops-bundle-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    state_ = std::make_unique<env::ScopedOverride>("XDG_STATE_HOME", dir_ + "/state");
    diag_ = std::make_unique<env::ScopedOverride>("TARVIK_DIAGNOSTICS_DIR", dir_ + "/diag");
    token_ = std::make_unique<env::ScopedOverride>("QUORVEL_BETA_TOKEN", "owner-secret-token-123");
    diag::setCrashReportSecretSource([] { return std::vector<std::string>{env::get("QUORVEL_BETA_TOKEN")}; });
  }
  void TearDown() override {
    diag::setCrashReportSecretSource(nullptr);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  void write(const std::string& path, const std::string& body) {
    ASSERT_TRUE(util::ensureDir(util::dirName(path), 0700));
    std::ofstream(path, std::ios::binary) << body;
  }
  std::string unzip(const std::string& zip, const std::string& entry) {
    std::string cmd = "unzip -p '" + zip + "' '" + entry + "' 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }
  std::string stateLogs() { return util::baseStateDir(); }

  std::string dir_;
  std::unique_ptr<env::ScopedOverride> state_, diag_, token_;
};

TEST_F(SupportBundle, RedactsNumbersCrashesAndRefusesOverwrite) {
  std::string base = util::baseStateDir();
  write(base + "/sessiond.log",
        "start\nAuthorization: Bearer owner-secret-token-123\nuse owner-secret-token-123 here\n");
  for (int i = 1; i <= 7; ++i)
    write(dir_ + "/diag/crash-2026010" + std::to_string(i) + "-000000.000.log", "crash " + std::to_string(i));
  std::string out = dir_ + "/out/B.ZIP";
  auto res = ops::createSupportBundle(out);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->path, out);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_GE(res->files.size(), 2u);
  EXPECT_EQ(res->files[0], "status.json");
  EXPECT_EQ(res->files[1], "providers.json");
  int crashes = 0;
  for (const auto& f : res->files) crashes += f.starts_with("logs/crash-");
  EXPECT_EQ(crashes, 5);
  EXPECT_EQ(std::count(res->files.begin(), res->files.end(), "logs/crash-20260103-000000.000.log"), 1);
  EXPECT_EQ(std::count(res->files.begin(), res->files.end(), "logs/crash-20260102-000000.000.log"), 0);
  // The executable's folder comes first and may hold a log of its own; ours
  // is then numbered.
  std::string entry, log;
  for (const auto& f : res->files)
    if (f.ends_with("sessiond.log") && unzip(out, f).starts_with("start")) entry = f, log = unzip(out, f);
  ASSERT_FALSE(entry.empty()) << testing::PrintToString(res->files);
  EXPECT_EQ(log.find("owner-secret-token-123"), std::string::npos) << log;
  EXPECT_EQ(std::system(("unzip -tq '" + out + "' >/dev/null 2>&1").c_str()), 0);

  auto again = ops::createSupportBundle(out);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("refusing to overwrite support bundle: "), std::string::npos);
  EXPECT_EQ(unzip(out, entry), log);  // the first stays intact

  auto wrong = ops::createSupportBundle(dir_ + "/out/b.tar");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "support bundle output must end in .zip");
  EXPECT_FALSE(util::fileExists(dir_ + "/out/b.tar"));
}

TEST_F(SupportBundle, FileTailsNeverFollowLinks) {
  std::string big(3 << 20, 'x');
  big.back() = 'E';
  write(dir_ + "/big.log", big);
  auto tail = ops::readFileTail(dir_ + "/big.log", 1 << 20);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), size_t(1) << 20);
  EXPECT_EQ(tail->back(), 'E');
  ASSERT_EQ(::symlink((dir_ + "/big.log").c_str(), (dir_ + "/link.log").c_str()), 0);
  auto linked = ops::readFileTail(dir_ + "/link.log", 100);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "not a regular non-symlink file");
  // A second name of a file from elsewhere is not read either.
  write(dir_ + "/owners-notes.txt", "private");
  ASSERT_EQ(::link((dir_ + "/owners-notes.txt").c_str(), (dir_ + "/serve.log").c_str()), 0);
  auto hard = ops::readFileTail(dir_ + "/serve.log", 100);
  ASSERT_FALSE(hard);
  EXPECT_EQ(hard.error(), "a file with more than one name");
}

TEST(Status, TrimmedGuardAddressIsProbed) {
  env::ScopedOverride guard("QUORVEL_BETA_MESH_GUARD", "  127.0.0.1:1  ");
  ops::statusReport r = ops::collectStatus();
  EXPECT_EQ(r.MeshGuard.address, "127.0.0.1:1");
  EXPECT_FALSE(r.MeshGuard.up);
  json j = json::parse(util::jsonEncode(ops::statusJSON(r)));
  EXPECT_EQ(j["schema"], 1);
  EXPECT_EQ(j["services"].size(), 3u);
  EXPECT_TRUE(j["problems"].is_array());
}

}  // namespace
