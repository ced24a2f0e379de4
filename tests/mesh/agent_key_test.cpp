// The agent key file: created once, kept on read errors, wrong sizes moved
// aside before replacement, and processes that start together agree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "mesh/agent_key.hpp"
#include "mesh/ed25519.hpp"
#include "util/crypto.hpp"
#include "util/file_probe.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"
#include "util/temp_dir.hpp"
#include "util/timefmt.hpp"

namespace {

const util::WallTime kNow = util::fromUnixSeconds(1'800'000'000);  // 2027-01-15T08:00:00Z

TEST(AgentKey, MissingFileCreatesKeyWithPrivateModesAndFolder) {
  TempDir t;
  std::string path = t / "state/sub/agent_ed25519";
  auto key = mesh::loadOrCreateAgentKey(path, kNow);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(util::readFile(path).value_or(""), *key);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(t / "state/sub"), 0700u);
  // The stored public half belongs to the seed: a signature by the key verifies.
  auto sig = mesh::ed25519Sign(*key, "hello");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(mesh::ed25519Verify(key->substr(32), "hello", *sig));
  // Loading again returns the same key; no temporary files are left behind.
  EXPECT_EQ(mesh::loadOrCreateAgentKey(path, kNow).value_or(""), *key);
  for (auto& e : std::filesystem::directory_iterator(t / "state/sub"))
    EXPECT_TRUE(e.path().filename() == "agent_ed25519" || e.path().filename() == "agent_ed25519.lock") << e.path();
}

TEST(AgentKey, ExactlySixtyFourBytesAreUsedUnchecked) {
  TempDir t;
  std::string path = t / "agent_ed25519";
  std::string raw = util::randomBytes(64);  // public half does not match the seed
  ASSERT_TRUE(util::writeFileAtomic(path, raw));
  EXPECT_EQ(mesh::loadOrCreateAgentKey(path, kNow).value_or(""), raw);
}

TEST(AgentKey, WrongSizedFileIsReplacedAndKeptAside) {
  for (size_t n : {0u, 63u, 65u}) {
    SCOPED_TRACE(n);
    TempDir t;
    std::string path = t / "agent_ed25519";
    std::string old = util::randomBytes(n);
    ASSERT_TRUE(util::writeFileAtomic(path, old));
    auto key = mesh::loadOrCreateAgentKey(path, kNow);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->size(), 64u);
    EXPECT_EQ(util::readFile(path).value_or(""), *key);
    EXPECT_EQ(util::readFile(t / "agent_ed25519.bad-20270115T080000Z").value_or("missing"), old);
  }
}

TEST(AgentKey, SecondBadFileInTheSameSecondGetsItsOwnAsideName) {
  TempDir t;
  std::string path = t / "agent_ed25519";
  ASSERT_TRUE(util::writeFileAtomic(path, "first"));
  ASSERT_TRUE(mesh::loadOrCreateAgentKey(path, kNow));
  ASSERT_TRUE(util::writeFileAtomic(path, "second"));
  ASSERT_TRUE(mesh::loadOrCreateAgentKey(path, kNow));
  EXPECT_EQ(util::readFile(t / "agent_ed25519.bad-20270115T080000Z").value_or(""), "first");
  EXPECT_EQ(util::readFile(t / "agent_ed25519.bad-20270115T080000Z-1").value_or(""), "second");
}

TEST(AgentKey, UnreadableFileIsAnErrorAndIsNotReplaced) {
  TempDir t;
  // A folder where the file should be cannot be read as a key (even by root).
  std::string dirPath = t / "as_dir";
  ASSERT_EQ(::mkdir(dirPath.c_str(), 0700), 0);
  EXPECT_FALSE(mesh::loadOrCreateAgentKey(dirPath, kNow));
  EXPECT_TRUE(std::filesystem::is_directory(dirPath));

  if (::geteuid() != 0) {  // permissions do not stop root
    std::string path = t / "agent_ed25519";
    std::string raw = util::randomBytes(64);
    ASSERT_TRUE(util::writeFileAtomic(path, raw, 0000));
    EXPECT_FALSE(mesh::loadOrCreateAgentKey(path, kNow));
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(util::readFile(path).value_or(""), raw);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.path), {}), 1 + (::geteuid() != 0));
}

TEST(AgentKey, KeyThatCannotBeSavedIsNotUsed) {
  // /proc/self takes no new files: the generated key has nowhere to go.
  auto key = mesh::loadOrCreateAgentKey("/proc/self/agent_ed25519", kNow);
  EXPECT_FALSE(key);
}

// Another process publishes its key while ours is being made: ours is
// dropped and the file's key is used.
TEST(AgentKey, KeyPublishedMeanwhileByAnotherProcessWins) {
  TempDir t;
  std::string path = t / "agent_ed25519";
  std::string theirs = util::randomBytes(64);
  auto key = mesh::loadOrCreateAgentKey(path, kNow, [&] { ASSERT_TRUE(util::writeFileAtomic(path, theirs)); });
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*key, theirs);
  EXPECT_EQ(util::readFile(path).value_or(""), theirs);
}

// Several processes that start at once with no key file end with one key.
TEST(AgentKey, ProcessesStartingTogetherAgreeOnOneKey) {
  for (int round = 0; round < 10; round++) {
    TempDir t;
    std::string path = t / "agent_ed25519";
    if (round % 2) { ASSERT_TRUE(util::writeFileAtomic(path, "short")); }  // and when replacing a bad file
    constexpr int kProcs = 8;
    int gate[2], results[2];
    ASSERT_EQ(::pipe(gate), 0);
    ASSERT_EQ(::pipe(results), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcs; i++) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(gate[1]);
        char c;
        (void)!::read(gate[0], &c, 1);  // released together when the parent closes the gate
        auto key = mesh::loadOrCreateAgentKey(path, kNow);
        std::string line = (key ? mesh::publicKeyText(*key) : std::string("ERROR")) + "\n";
        (void)!::write(results[1], line.data(), line.size());
        ::_exit(0);
      }
      pids.push_back(pid);
    }
    ::close(gate[0]);
    ::close(results[1]);
    ::close(gate[1]);
    for (pid_t p : pids) ::waitpid(p, nullptr, 0);
    std::string all;
    char buf[512];
    for (ssize_t n; (n = ::read(results[0], buf, sizeof buf)) > 0;) all.append(buf, (size_t)n);
    ::close(results[0]);
    std::set<std::string> seen;
    for (auto& l : util::split(util::trimSpace(all), "\n")) seen.insert(l);
    ASSERT_EQ(seen.size(), 1u) << all;
    EXPECT_EQ(*seen.begin(), mesh::publicKeyText(util::readFile(path).value_or("")));
  }
}

TEST(AgentKey, PublicTextAndTenantOfAKnownKey) {
  // RFC 8032, test 1.
  std::string key = *util::hexDecode(
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  std::string pub = mesh::publicKeyText(key);
  EXPECT_EQ(pub, "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  EXPECT_EQ(mesh::tenantForPubkey(pub), "qz-c9fc2f15f2240165");
  EXPECT_EQ(mesh::publicKeyText(""), "");

  auto sig = mesh::ed25519Sign(key, "");
  ASSERT_TRUE(sig);
  EXPECT_EQ(util::hexEncode(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f059"
            "5bbe24655141438e7a100b");
  EXPECT_FALSE(mesh::ed25519Verify(key.substr(32), "x", *sig));
}

}  // namespace
