// Signed update manifests: strict decoding, every refusal with its message,
// staging into a version folder, and rollback requests.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "ops/update_command.hpp"
#include "ops/update_manifest.hpp"
#include "ops/update_stage.hpp"
#include "util/crypto.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace {

// The configure-time key pair: signs manifests, and its public half plays
// the pinned key.
struct TestKey {
  EVP_PKEY* key = nullptr;
  std::string pubB64;
  TestKey() {
    FILE* f = std::fopen(AGENT_TEST_UPDATE_KEY, "r");
    if (!f) return;
    key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    unsigned char pub[32];
    size_t len = sizeof pub;
    if (key && EVP_PKEY_get_raw_public_key(key, pub, &len) == 1)
      pubB64 = util::base64Encode(std::string((char*)pub, len));
  }
  ~TestKey() { EVP_PKEY_free(key); }
  std::string sign(std::string_view msg) const {
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig, &len, (const unsigned char*)msg.data(), msg.size());
    EVP_MD_CTX_free(ctx);
    return util::base64Encode(std::string((char*)sig, len));
  }
};

const TestKey& testKey() {
  static TestKey k;
  return k;
}

class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testKey().pubB64.empty()) << "no test key at " << AGENT_TEST_UPDATE_KEY;
    char tmpl[] = "/tmp/ops-update-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    channel_ = std::make_unique<env::ScopedOverride>("TARVIK_CHANNEL", std::nullopt);
    state_ = std::make_unique<env::ScopedOverride>("XDG_STATE_HOME", dir_ + "/state");
    artifact_ = "agent-1.2.3.bin";
    body_ = std::string(100000, 'A') + "payload";
    write(dir_ + "/" + artifact_, body_);
    m_.schema = 1;
    m_.product = "tarvik-agent";
    m_.channel = "stable";
    m_.version = "1.2.3";
    m_.artifact = artifact_;
    m_.sha256 = util::sha256Hex(body_);
    m_.size = (int64_t)body_.size();
    m_.created_at = "2026-12-01T10:00:00Z";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  static void write(const std::string& path, const std::string& data) {
    ASSERT_TRUE(util::ensureDir(util::dirName(path), 0700));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  }
  // The manifest signed as it stands, with `edit` applied to the JSON after
  // signing, and `suffix` after the object.
  std::string writeManifest(const std::function<void(ordered_json&)>& edit = nullptr, const std::string& suffix = "\n",
                            const std::string& name = "manifest.json") {
    ops::updateManifest m = m_;
    m.signature = testKey().sign(m.canonicalBytes());
    ordered_json j = m.toJSON();
    if (edit) edit(j);
    std::string path = dir_ + "/" + name;
    write(path, j.dump() + suffix);
    return path;
  }
  util::Result<ops::verifiedUpdate> verify(const std::string& path, std::string_view key = "") {
    return ops::verifySignedUpdate(path, key.empty() ? testKey().pubB64 : key, "stable");
  }
  std::string err(const std::string& path, std::string_view key = "") {
    auto r = verify(path, key);
    return r ? "<verified>" : r.error();
  }
  std::string base() { return dir_ + "/state/tarvik"; }

  std::string dir_, artifact_, body_;
  ops::updateManifest m_;
  std::unique_ptr<env::ScopedOverride> channel_, state_;
};

TEST_F(Update, SignedManifestVerifiesWithUpperCaseDigestAndTrailingBlankLines) {
  m_.sha256 = util::toUpper(m_.sha256);
  std::string p = writeManifest(nullptr, "\n\n  \n");
  auto v = verify(p);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->artifact_path, dir_ + "/" + artifact_);
  EXPECT_EQ(v->manifest_path, p);
  EXPECT_EQ(v->manifest.sha256, m_.sha256);
}

TEST_F(Update, CanonicalBytesAreCompactOrderedLowerCasedAndEscaped) {
  m_.sha256 = "AB" + std::string(62, 'c');
  m_.created_at = "<&>";
  EXPECT_EQ(m_.canonicalBytes(),
            "{\"schema\":1,\"product\":\"tarvik-agent\",\"channel\":\"stable\",\"version\":\"1.2.3\","
            "\"artifact\":\"agent-1.2.3.bin\",\"sha256\":\"ab" +
                std::string(62, 'c') + "\",\"size\":100007,\"created_at\":\"\\u003c\\u0026\\u003e\"}");
}

TEST_F(Update, EveryRefusalNamesItsCause) {
  using E = std::function<void(ordered_json&)>;
  struct Case {
    const char* name;
    E edit;
    std::string suffix;
    std::string want;  // exact, or a prefix when it ends in "*"
  } cases[] = {
      {"extra member", [](ordered_json& j) { j["notes"] = "hi"; }, "", "invalid manifest: *"},
      {"wrong type", [](ordered_json& j) { j["size"] = "100007"; }, "", "invalid manifest: *"},
      {"not an object", [](ordered_json& j) { j = ordered_json::array(); }, "", "invalid manifest: *"},
      {"second object", nullptr, "\n{}", "manifest contains trailing data"},
      {"too large", nullptr, std::string(65536, ' '), "manifest is too large"},
      {"schema", [](ordered_json& j) { j["schema"] = 2; }, "", "unsupported update manifest"},
      {"product", [](ordered_json& j) { j["product"] = "other"; }, "", "unsupported update manifest"},
      {"channel", [](ordered_json& j) { j["channel"] = "dev"; }, "",
       "channel mismatch: manifest=\"dev\" binary=\"stable\""},
      {"65-char version", [](ordered_json& j) { j["version"] = std::string(65, '1'); }, "", "invalid version"},
      {"dot version", [](ordered_json& j) { j["version"] = ".1"; }, "", "invalid version"},
      {"folder part", [](ordered_json& j) { j["artifact"] = "sub/a.bin"; }, "", "artifact must be a basename"},
      {"backslash", [](ordered_json& j) { j["artifact"] = "sub\\a.bin"; }, "", "artifact must be a basename"},
      {"empty artifact", [](ordered_json& j) { j["artifact"] = ""; }, "", "artifact must be a basename"},
      {"size", [](ordered_json& j) { j["size"] = 0; }, "", "invalid artifact size"},
      {"created_at", [](ordered_json& j) { j["created_at"] = "yesterday"; }, "", "invalid created_at"},
      {"digest", [](ordered_json& j) { j["sha256"] = std::string(63, 'a'); }, "", "invalid SHA-256"},
      {"signature text", [](ordered_json& j) { j["signature"] = "not base64!"; }, "", "invalid signature encoding"},
      {"signature length", [](ordered_json& j) { j["signature"] = util::base64Encode("short"); }, "",
       "invalid signature encoding"},
      {"signed other bytes", [](ordered_json& j) { j["version"] = "1.2.4"; }, "", "signature verification failed"},
  };
  for (const auto& c : cases) {
    std::string got = err(writeManifest(c.edit, c.suffix));
    if (c.want.ends_with("*"))
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 1))) << c.name << ": " << got;
    else EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(Update, KeysLinksAndArtifactsAreRefused) {
  std::string p = writeManifest();
  EXPECT_EQ(err(p, " "), "this build has no pinned update signing key");
  EXPECT_EQ(ops::verifySignedUpdate(p, "", "stable").error(), "this build has no pinned update signing key");
  EXPECT_EQ(err(p, util::base64Encode(std::string(31, 'k'))), "invalid pinned update signing key");

  ASSERT_EQ(::symlink(p.c_str(), (dir_ + "/link.json").c_str()), 0);
  EXPECT_EQ(err(dir_ + "/link.json"), "manifest must be a regular file, not a symlink");
  EXPECT_TRUE(err(dir_ + "/missing.json").starts_with("lstat " + dir_ + "/missing.json: "))
      << err(dir_ + "/missing.json");

  std::string tampered = body_;
  tampered[5] = 'B';
  write(dir_ + "/" + artifact_, tampered);
  EXPECT_EQ(err(p), "artifact SHA-256 mismatch");
  write(dir_ + "/" + artifact_, body_ + "x");
  EXPECT_EQ(err(p), "artifact size mismatch: want 100007, got 100008");
  ::unlink((dir_ + "/" + artifact_).c_str());
  write(dir_ + "/real.bin", body_);
  ASSERT_EQ(::symlink((dir_ + "/real.bin").c_str(), (dir_ + "/" + artifact_).c_str()), 0);
  EXPECT_EQ(err(p), "artifact must be a regular file, not a symlink");
}

TEST_F(Update, StageCopiesVerifiesAndRequestsActivationOnce) {
  std::string p = writeManifest();
  auto r = ops::stageSignedUpdate(p, testKey().pubB64, "stable", base());
  ASSERT_TRUE(r) << r.error();
  std::string vdir = base() + "/updates/versions/1.2.3";
  EXPECT_EQ(r->manifest_path, vdir + "/manifest.json");
  EXPECT_EQ(util::readFile(vdir + "/" + artifact_).value_or(""), body_);
  struct stat st;
  ASSERT_EQ(::stat((vdir + "/" + artifact_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((vdir + "/manifest.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((base() + "/updates/next.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  json next = json::parse(util::readFile(base() + "/updates/next.json").value_or("{}"));
  EXPECT_EQ(next["action"], "activate");
  EXPECT_EQ(next["version"], "1.2.3");
  EXPECT_EQ(next["manifest_path"], vdir + "/manifest.json");
  EXPECT_EQ(next["state"], "verified_waiting_for_bootstrap");
  EXPECT_EQ(next["schema"], 1);
  EXPECT_NE(util::readFile(base() + "/updates/next.json").value_or("").find("\n  \"action\": \"activate\""),
            std::string::npos);

  auto again = ops::stageSignedUpdate(p, testKey().pubB64, "stable", base());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "version is already staged");
  for (const auto& e : std::filesystem::directory_iterator(base() + "/updates/versions"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".stage-")) << e.path();
  for (const auto& e : std::filesystem::directory_iterator(base() + "/updates"))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();

  auto rb = ops::requestSignedRollback("1.2.3", testKey().pubB64, "stable", base());
  ASSERT_TRUE(rb) << rb.error();
  next = json::parse(util::readFile(base() + "/updates/next.json").value_or("{}"));
  EXPECT_EQ(next["action"], "rollback");
  EXPECT_EQ(next["manifest_path"], vdir + "/manifest.json");
}

// The names are swapped after the check: for a pipe (which would hang a
// copy by name), for an endless device (which would fill the disk) and for
// other bytes. What is staged comes from the descriptor that was verified.
TEST_F(Update, StagingCopiesWhatWasVerifiedWhateverTheNamesBecome) {
  std::string p = writeManifest();
  const std::string artifact = dir_ + "/" + artifact_;
  std::vector<std::function<void()>> swaps = {
      [&] { ASSERT_EQ(::mkfifo(artifact.c_str(), 0600), 0); },
      [&] { ASSERT_EQ(::symlink("/dev/zero", artifact.c_str()), 0); },
      [&] { write(artifact, std::string(body_.size(), 'Z')); },
  };
  int n = 0;
  for (auto& swap : swaps) {
    auto held = ops::verifySignedUpdateHeld(p, testKey().pubB64, "stable");
    ASSERT_TRUE(held) << held.error();
    std::filesystem::remove(artifact);
    swap();
    std::string copy = dir_ + "/copy-" + std::to_string(n++);
    auto s = ops::copyFdExclusive(held->artifactFd, artifact, held->verified.manifest.size, copy, 0700);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(util::readFile(copy).value_or(""), body_);
    // Copying by name refuses what is no regular file, at once.
    if (n < 3) { EXPECT_FALSE(ops::copyExclusive(artifact, copy + "-by-name", 0700)); }
    std::filesystem::remove(artifact);
    write(artifact, body_);
  }
  // A source whose length is not the one verified is refused, and the
  // destination goes.
  auto held = ops::verifySignedUpdateHeld(p, testKey().pubB64, "stable");
  ASSERT_TRUE(held);
  std::ofstream(artifact, std::ios::app) << "more";
  auto s = ops::copyFdExclusive(held->artifactFd, artifact, held->verified.manifest.size, dir_ + "/grown", 0700);
  ASSERT_FALSE(s);
  EXPECT_FALSE(util::fileExists(dir_ + "/grown"));
  // The whole stage, with the same swaps between its check and its copy:
  // what lands in the version folder is what was verified.
  for (auto& swap : swaps) {
    std::filesystem::remove(artifact);
    write(artifact, body_);
    auto r = ops::stageSignedUpdate(p, testKey().pubB64, "stable", base(), [&] {
      std::filesystem::remove(artifact);
      swap();
    });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(util::readFile(base() + "/updates/versions/1.2.3/" + artifact_).value_or(""), body_);
    EXPECT_EQ(util::readFile(base() + "/updates/versions/1.2.3/manifest.json").value_or(""),
              util::readFile(p).value_or("x"));
    std::filesystem::remove_all(base() + "/updates");
  }
}

TEST_F(Update, RollbackRefusesBadVersionsAndUnverifiedTargets) {
  for (std::string v : {std::string(65, 'a'), std::string(".hidden"), std::string("../x")}) {
    auto r = ops::requestSignedRollback(v, testKey().pubB64, "stable", base());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid version") << v;
  }
  auto r = ops::requestSignedRollback("9.9.9", testKey().pubB64, "stable", base());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("staged rollback target failed verification: lstat ")) << r.error();
  // A staged artifact changed afterwards no longer verifies.
  ASSERT_TRUE(ops::stageSignedUpdate(writeManifest(), testKey().pubB64, "stable", base()));
  write(base() + "/updates/versions/1.2.3/" + artifact_, std::string(body_.size(), 'Z'));
  r = ops::requestSignedRollback("1.2.3", testKey().pubB64, "stable", base());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "staged rollback target failed verification: artifact SHA-256 mismatch");
}

TEST_F(Update, StageFailureLeavesNoStagingFolder) {
  // A version folder that appeared before the rename: the staging folder
  // goes, and no request is written.
  std::string p = writeManifest();
  ASSERT_TRUE(util::ensureDir(base() + "/updates/versions", 0700));
  ASSERT_EQ(::mkdir((base() + "/updates/versions/1.2.3").c_str(), 0700), 0);
  auto r = ops::stageSignedUpdate(p, testKey().pubB64, "stable", base());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "version is already staged");
  EXPECT_FALSE(util::fileExists(base() + "/updates/next.json"));
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(base() + "/updates/versions")) ++entries, (void)e;
  EXPECT_EQ(entries, 1);
}

TEST_F(Update, CommandLineWordsAndExitCodes) {
  std::string p = writeManifest();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", "usage: agent update verify|stage --manifest path [--json] | rollback --version version [--json]\n"},
      {{"frob"}, 1, "", "update: unknown update action \"frob\"\n"},
      {{"verify"}, 1, "", "update: --manifest is required\n"},
      {{"rollback", "--version"}, 1, "", "update: --version is required\n"},
      {{"verify", "--manifest=" + p},
       0,
       "update verified; activation is waiting for the external bootstrap supervisor\n",
       ""},
      {{"stage", "--manifest", p, "--json"}, 0, "*", ""},
      {{"rollback", "--version", std::string(65, '1')}, 1, "", "update: invalid version\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int code = ops::runSecureUpdateCLIWithKey(c.args, testKey().pubB64);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.code) << util::join(c.args, " ") << ": " << err;
    EXPECT_EQ(err, c.err) << util::join(c.args, " ");
    if (c.out == "*") {
      json j = json::parse(out);
      EXPECT_EQ(j["action"], "activate");
      EXPECT_EQ(j["state"], "verified_waiting_for_bootstrap");
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    } else {
      EXPECT_EQ(out, c.out) << util::join(c.args, " ");
    }
  }
}

}  // namespace
