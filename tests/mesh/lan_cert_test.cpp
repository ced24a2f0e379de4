// The LAN address, port and certificate: which address is chosen, what the
// certificate covers, when it is renewed, and that renewals never leave a
// certificate and key of different generations.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "mesh/lan_cert.hpp"
#include "platform/net_interfaces.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/process_run.hpp"
#include "util/strings.hpp"
#include "util/temp_dir.hpp"
#include "util/timefmt.hpp"

namespace {

using platform::InterfaceAddress;
const util::WallTime kCertNow = util::fromUnixSeconds(1'800'000'000);  // 2027-01-15T08:00:00Z

InterfaceAddress v4(std::string ifc, std::string addr, bool up = true, bool lo = false) {
  return {std::move(ifc), up, lo, false, std::move(addr)};
}
InterfaceAddress v6(std::string ifc, std::string addr) { return {std::move(ifc), true, false, true, std::move(addr)}; }

TEST(LanAddress, FirstPrivateIPv4OfAnInterfaceThatIsUp) {
  struct Case {
    std::vector<InterfaceAddress> list;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{v4("lo", "127.0.0.1", true, true), v4("eth0", "8.8.4.4"), v6("eth0", "fe80::1")}, ""},
      {{v4("lo", "10.1.1.1", true, true), v4("eth0", "192.168.1.20")}, "192.168.1.20"},
      {{v4("eth0", "10.0.0.9", false), v4("wlan0", "172.16.0.4")}, "172.16.0.4"},
      {{v4("eth0", "172.15.0.1"), v4("eth1", "172.32.0.1"), v4("eth2", "172.31.255.1")}, "172.31.255.1"},
      {{v4("tailscale0", "100.64.0.3"), v6("eth0", "::ffff:10.0.0.2"), v4("eth1", "192.168.0.2")}, "10.0.0.2"},
      {{v4("eth0", "192.169.0.1"), v4("eth0", "11.0.0.1")}, ""},
  };
  for (const auto& c : cases) {
    platform::FixedNetInterfaces fixed(c.list);
    platform::ScopedNetInterfaces use(fixed);
    EXPECT_EQ(mesh::lanIPv4(), c.want) << c.list.size();
  }
}

TEST(LanAddress, PortFromTheEnvironmentTrimmedElseTheChannelDefault) {
  env::ScopedOverride ch("TARVIK_CHANNEL", std::nullopt);
  {
    env::ScopedOverride p("QUORVEL_BETA_LAN_PORT", std::nullopt);
    EXPECT_EQ(mesh::lanPort(), "7780");
    env::ScopedOverride dev("TARVIK_CHANNEL", "dev");
    EXPECT_EQ(mesh::lanPort(), "17780");
  }
  env::ScopedOverride p("QUORVEL_BETA_LAN_PORT", "  9443 ");
  EXPECT_EQ(mesh::lanPort(), "9443");
}

std::string openssl(std::vector<std::string> args) {
  util::ProcessOptions o;
  o.argv = {"openssl"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = std::chrono::seconds(20);
  auto r = util::runProcess(o);
  return r.out + r.err;
}

TEST(LanCert, NewCertificateAsOpenSSLSeesIt) {
  TempDir t;
  auto c = mesh::createLANCert(kCertNow, "");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(mesh::lanCertIPList(c->certPEM), "127.0.0.1");
  EXPECT_TRUE(c->keyPEM.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(mesh::lanCertPairValid(c->certPEM, c->keyPEM));
  ASSERT_TRUE(util::writeFileAtomic(t / "c.pem", c->certPEM));

  std::string fp = openssl({"x509", "-in", t / "c.pem", "-noout", "-fingerprint", "-sha256"});
  EXPECT_EQ(util::toLower(util::replaceAll(util::trimSpace(fp.substr(fp.find('=') + 1)), ":", "")), c->fingerprint);
  std::string text = openssl({"x509", "-in", t / "c.pem", "-noout", "-text"});
  for (const char* want :
       {"Subject: CN = QUORVEL Perimo (LAN offline)", "Issuer: CN = QUORVEL Perimo (LAN offline)",
        "DNS:localhost, IP Address:127.0.0.1", "TLS Web Server Authentication", "Digital Signature, Key Encipherment",
        "CA:FALSE", "prime256v1", "Not Before: Jan 15 07:00:00 2027 GMT", "Not After : Jan 12 07:00:00 2037 GMT"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;

  auto withLan = mesh::createLANCert(kCertNow, "192.168.1.20");
  ASSERT_TRUE(withLan);
  EXPECT_EQ(mesh::lanCertIPList(withLan->certPEM), "127.0.0.1, 192.168.1.20");
  EXPECT_NE(withLan->fingerprint, c->fingerprint);
}

TEST(LanCert, RenewalReasons) {
  auto at20 = *mesh::createLANCert(kCertNow, "192.168.1.20");
  EXPECT_EQ(mesh::lanCertStale(at20.certPEM, kCertNow, "192.168.1.20"), "");
  EXPECT_EQ(mesh::lanCertStale(at20.certPEM, kCertNow, ""), "");  // no LAN now: the old one still serves loopback
  EXPECT_EQ(mesh::lanCertStale(at20.certPEM, kCertNow, "192.168.1.35"),
            "this machine is now 192.168.1.35 but the certificate covers 127.0.0.1, 192.168.1.20");
  // Made so that its validity ended exactly one day before now.
  auto old = *mesh::createLANCert(kCertNow - std::chrono::hours(24 * 3651) + std::chrono::hours(1), "");
  EXPECT_EQ(mesh::lanCertStale(old.certPEM, kCertNow, ""), "certificate expired on 2027-01-14");
  EXPECT_EQ(mesh::lanCertStale("garbage", kCertNow, ""), "no leaf certificate");
  EXPECT_EQ(mesh::lanCertIPList("garbage"), "(no IP SANs)");
}

struct LanCertFiles : ::testing::Test {
  TempDir t;
  mesh::LanCertPaths paths{t / "lan_cert.pem", t / "lan_key.pem"};
  std::string file(const std::string& p) { return util::readFile(p).value_or(""); }
};

TEST_F(LanCertFiles, CreatedOnceThenLoadedWhileGood) {
  auto first = mesh::loadOrCreateLANCert(paths, kCertNow, "192.168.1.20");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(file(paths.cert), first->certPEM);
  EXPECT_EQ(file(paths.key), first->keyPEM);
  struct stat st {};
  ::stat(paths.key.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat(paths.cert.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = mesh::loadOrCreateLANCert(paths, kCertNow + std::chrono::hours(24 * 365), "192.168.1.20");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fingerprint, first->fingerprint);
}

TEST_F(LanCertFiles, StaleMismatchedOrTruncatedPairsAreReplaced) {
  auto a = *mesh::createLANCert(kCertNow, "192.168.1.20");
  auto b = *mesh::createLANCert(kCertNow, "192.168.1.20");
  struct Case {
    const char* name;
    std::string cert, key, ip;
  } cases[] = {
      {"moved", a.certPEM, a.keyPEM, "192.168.1.35"},
      {"mismatched", a.certPEM, b.keyPEM, "192.168.1.20"},
      {"truncated", a.certPEM.substr(0, a.certPEM.size() / 2), a.keyPEM, "192.168.1.20"},
      {"empty key", a.certPEM, "", "192.168.1.20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(util::writeFileAtomic(paths.cert, c.cert, 0644));
    ASSERT_TRUE(util::writeFileAtomic(paths.key, c.key, 0600));
    auto got = mesh::loadOrCreateLANCert(paths, kCertNow, c.ip);
    ASSERT_TRUE(got) << got.error();
    EXPECT_NE(got->fingerprint, a.fingerprint);
    EXPECT_TRUE(mesh::lanCertPairValid(file(paths.cert), file(paths.key)));
    EXPECT_EQ(mesh::lanCertStale(file(paths.cert), kCertNow, c.ip), "");
  }
}

TEST_F(LanCertFiles, ProcessesRenewingTogetherLeaveOneMatchingPair) {
  auto old = *mesh::createLANCert(kCertNow, "192.168.1.20");
  for (int round = 0; round < 5; round++) {
    ASSERT_TRUE(util::writeFileAtomic(paths.cert, old.certPEM, 0644));
    ASSERT_TRUE(util::writeFileAtomic(paths.key, old.keyPEM, 0600));
    int gate[2], results[2];
    ASSERT_EQ(::pipe(gate), 0);
    ASSERT_EQ(::pipe(results), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < 6; i++) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(gate[1]);
        char ch;
        (void)!::read(gate[0], &ch, 1);
        auto c = mesh::loadOrCreateLANCert(paths, kCertNow, "192.168.1.35");
        std::string line = (c ? c->fingerprint : "ERROR " + c.error()) + "\n";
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
    char buf[1024];
    for (ssize_t n; (n = ::read(results[0], buf, sizeof buf)) > 0;) all.append(buf, (size_t)n);
    ::close(results[0]);
    std::set<std::string> seen;
    for (auto& l : util::split(util::trimSpace(all), "\n")) seen.insert(l);
    ASSERT_EQ(seen.size(), 1u) << all;
    ASSERT_TRUE(mesh::lanCertPairValid(file(paths.cert), file(paths.key)));
    auto onDisk = mesh::loadOrCreateLANCert(paths, kCertNow, "192.168.1.35");
    EXPECT_EQ(onDisk->fingerprint, *seen.begin());
  }
}

TEST_F(LanCertFiles, LegacyPairIsCopiedOnlyWhenValidAndNothingIsThere) {
  TempDir legacy;
  auto a = *mesh::createLANCert(kCertNow, "");
  ASSERT_TRUE(util::writeFileAtomic(legacy / "lan_cert.pem", a.certPEM));
  ASSERT_TRUE(util::writeFileAtomic(legacy / "lan_key.pem", a.keyPEM));
  mesh::LanCertPaths into{t / "sub/lan_cert.pem", t / "sub/lan_key.pem"};
  mesh::migrateLegacyLANCert(into, legacy.path);
  EXPECT_EQ(file(into.cert), a.certPEM);
  EXPECT_EQ(file(into.key), a.keyPEM);
  EXPECT_TRUE(util::fileExists(legacy / "lan_cert.pem"));  // left in place

  // An existing target is never overwritten; a mismatched legacy pair is ignored.
  auto b = *mesh::createLANCert(kCertNow, "");
  ASSERT_TRUE(util::writeFileAtomic(legacy / "lan_cert.pem", b.certPEM));
  ASSERT_TRUE(util::writeFileAtomic(legacy / "lan_key.pem", b.keyPEM));
  mesh::migrateLegacyLANCert(into, legacy.path);
  EXPECT_EQ(file(into.cert), a.certPEM);
  mesh::LanCertPaths fresh{t / "fresh/lan_cert.pem", t / "fresh/lan_key.pem"};
  ASSERT_TRUE(util::writeFileAtomic(legacy / "lan_key.pem", a.keyPEM));
  mesh::migrateLegacyLANCert(fresh, legacy.path);
  EXPECT_FALSE(util::fileExists(fresh.cert));
}

TEST(LanCertPaths, TheLanDirSettingIsUsedAsItStands) {
  TempDir t;
  env::ScopedOverride dir("QUORVEL_BETA_LAN_DIR", " " + t.path + " ");
  auto p = mesh::lanCertPaths();
  EXPECT_EQ(p.cert, t / "lan_cert.pem");
  EXPECT_EQ(p.key, t / "lan_key.pem");
  EXPECT_FALSE(util::fileExists(p.cert));  // nothing copied into it
}

}  // namespace
