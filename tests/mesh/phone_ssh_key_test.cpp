// The phone SSH client identity: the agent key in OpenSSH's own file forms,
// proven with ssh-keygen, and the keep-or-replace rules of the file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "mesh/ed25519.hpp"
#include "mesh/phone_ssh_key.hpp"
#include "util/file_probe.hpp"
#include "util/files.hpp"
#include "util/process_run.hpp"
#include "util/strings.hpp"
#include "util/temp_dir.hpp"

namespace {

util::ProcessResult sshKeygen(std::vector<std::string> args) {
  util::ProcessOptions o;
  o.argv = {"ssh-keygen"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = std::chrono::seconds(20);
  return util::runProcess(o);
}

TEST(PhoneSSHKey, NewFileIsTheAgentKeyAsSshKeygenReadsIt) {
  TempDir t;
  std::string key = *mesh::ed25519Generate();
  std::string path = t / "tarvik_phone_ssh";
  auto r = mesh::ensurePhoneSSHClientKeyAt(path, key);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, path);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(path + ".pub"), 0600u);
  std::string pubLine = util::readFile(path + ".pub").value_or("");
  EXPECT_EQ(pubLine, mesh::sshAuthorizedKey(key) + "\n");
  EXPECT_TRUE(pubLine.starts_with("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI"));
  std::string priv = util::readFile(path).value_or("");
  EXPECT_TRUE(priv.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  EXPECT_TRUE(priv.ends_with("-----END OPENSSH PRIVATE KEY-----\n"));

  auto y = sshKeygen({"-y", "-f", path});
  ASSERT_TRUE(y.started) << y.startError;
  ASSERT_EQ(y.exitCode, 0) << y.err;
  // ssh-keygen appends the key's comment; the key itself is the ".pub" line.
  EXPECT_EQ(y.out, mesh::sshAuthorizedKey(key) + " tarvik-agent\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.path), {}), 2);  // no temporary left
}

TEST(PhoneSSHKey, PaddingFollowsThePrivateSectionLength) {
  // Comments of every length modulo 8 give a section that ssh-keygen accepts.
  TempDir t;
  std::string key = *mesh::ed25519Generate();
  for (std::string comment : {"", "a", "ab", "abc", "abcd", "abcde", "abcdef", "abcdefg"}) {
    SCOPED_TRACE(comment);
    auto pem = mesh::encodeOpenSSHPrivateKey(key, comment, 0x01020304);
    ASSERT_TRUE(pem);
    std::string f = t / ("k" + std::to_string(comment.size()));
    ASSERT_TRUE(util::writeFileAtomic(f, *pem, 0600));
    auto y = sshKeygen({"-y", "-f", f});
    EXPECT_EQ(y.exitCode, 0) << y.err;
    EXPECT_TRUE(y.out.starts_with(mesh::sshAuthorizedKey(key))) << y.out;
  }
  EXPECT_FALSE(mesh::encodeOpenSSHPrivateKey("short", "c", 1));
}

TEST(PhoneSSHKey, ExistingNonEmptyFileIsKeptWhateverItHolds) {
  TempDir t;
  std::string path = t / "tarvik_phone_ssh";
  ASSERT_TRUE(util::writeFileAtomic(path, "someone else's key\n", 0600));
  auto r = mesh::ensurePhoneSSHClientKeyAt(path, *mesh::ed25519Generate());
  ASSERT_TRUE(r);
  EXPECT_EQ(util::readFile(path).value_or(""), "someone else's key\n");
  EXPECT_FALSE(util::fileExists(path + ".pub"));  // a missing public file is not recreated
}

TEST(PhoneSSHKey, EmptyFileIsReplacedAndThePublicFileRewritten) {
  TempDir t;
  std::string path = t / "tarvik_phone_ssh";
  ASSERT_TRUE(util::writeFileAtomic(path, "", 0600));
  ASSERT_TRUE(util::writeFileAtomic(path + ".pub", "stale\n", 0644));
  std::string key = *mesh::ed25519Generate();
  ASSERT_TRUE(mesh::ensurePhoneSSHClientKeyAt(path, key));
  EXPECT_EQ(sshKeygen({"-y", "-f", path}).exitCode, 0);
  EXPECT_EQ(util::readFile(path + ".pub").value_or(""), mesh::sshAuthorizedKey(key) + "\n");
}

TEST(PhoneSSHKey, NoKeyMeansAnErrorAndNoFile) {
  TempDir t;
  std::string path = t / "tarvik_phone_ssh";
  EXPECT_FALSE(mesh::ensurePhoneSSHClientKeyAt(path, ""));
  EXPECT_FALSE(util::fileExists(path));
}

}  // namespace
