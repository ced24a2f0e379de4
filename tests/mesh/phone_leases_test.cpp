// Which phone address the loopback forwards may dial: the ADB announcement
// rules, the SSH lease store and its selection, and bytes through a forward.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "mesh/loopback_forward.hpp"
#include "mesh/mesh.hpp"
#include "mesh/phone_leases.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/temp_dir.hpp"
#include "util/timefmt.hpp"

namespace {

using namespace std::chrono_literals;
const util::WallTime kLeaseNow = util::fromUnixSeconds(1'800'000'000);
const int64_t kNowS = 1'800'000'000;

TEST(AdbTarget, OnlyFreshOverlayAnnouncementsOfPort5555) {
  struct Case {
    mesh::adbPortRecord rec;
    std::string want;  // target or error
  } cases[] = {
      {{"100.64.0.9", 5555, "", kNowS - 10}, "100.64.0.9:5555"},
      {{"::ffff:100.100.1.2", 5555, "", kNowS}, "[::ffff:100.100.1.2]:5555"},
      {{"192.168.1.50", 5555, "", kNowS}, "adb lease has non-mesh ip"},
      {{"100.128.0.1", 5555, "", kNowS}, "adb lease has non-mesh ip"},
      {{"100.64.0.9", 5554, "", kNowS}, "adb lease has unexpected port"},
      {{"100.64.0.9", 5555, "", kNowS - 720}, "100.64.0.9:5555"},
      {{"100.64.0.9", 5555, "", kNowS - 13 * 60}, "adb lease expired"},
      {{"100.64.0.9", 5555, "", 0}, "adb lease expired"},
  };
  for (const auto& c : cases) {
    auto t = mesh::validatedAdbTarget(c.rec, kLeaseNow);
    EXPECT_EQ(t ? *t : t.error(), c.want) << c.rec.ip << " " << c.rec.port << " " << c.rec.ts;
  }
  EXPECT_EQ(mesh::encodeAdbPort({"100.64.0.9", 5555, "", 7}), R"({"ip":"100.64.0.9","port":5555,"ts":7})");
  EXPECT_EQ(mesh::encodeAdbPort({"100.64.0.9", 5555, "pixel", 7}),
            R"({"ip":"100.64.0.9","port":5555,"note":"pixel","ts":7})");
}

struct LeaseTest : ::testing::Test {
  TempDir t;
  env::ScopedOverride state{"XDG_STATE_HOME", t.path};
  env::ScopedOverride channel{"TARVIK_CHANNEL", std::nullopt};
  std::string target(util::WallTime now = kLeaseNow) {
    auto r = mesh::currentSSHDeviceTarget(now);
    return r ? *r : r.error();
  }
  void publish(const std::string& id, const std::string& ip, int64_t ts = kNowS) {
    ASSERT_EQ(mesh::updateDeviceLease(id, id + "-label", ip, 8022, ts, true).second, "");
  }
};

TEST_F(LeaseTest, FirstLeaseIsSelectedAndWithdrawingItFallsBackToTheOnlyOnlineOne) {
  EXPECT_EQ(target(), "select one online ssh device");
  auto [changed, err] = mesh::updateDeviceLease("A", "phone A", "100.64.0.10", 8022, kNowS, true);
  EXPECT_TRUE(changed);
  EXPECT_EQ(err, "");
  EXPECT_FALSE(mesh::updateDeviceLease("A", "phone A", "100.64.0.10", 8022, kNowS, true).first);  // renewal
  publish("B", "100.64.0.11");
  auto views = mesh::sshLeaseViews(kLeaseNow);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_TRUE(views["A"].Selected && views["A"].Online && views["A"].Enabled);
  EXPECT_FALSE(views["B"].Selected);
  EXPECT_EQ(target(), "100.64.0.10:8022");

  // The selection survives expiry: no silent fallback to B.
  EXPECT_EQ(target(kLeaseNow + 181s), "device lease expired");
  EXPECT_FALSE(mesh::sshLeaseViews(kLeaseNow + 181s)["A"].Online);

  EXPECT_TRUE(mesh::updateDeviceLease("A", "", "", 0, 0, false).first);
  EXPECT_EQ(mesh::sshLeaseViews(kLeaseNow).count("A"), 0u);
  EXPECT_EQ(target(), "100.64.0.11:8022");
  // With the selection cleared, the next publication is selected again.
  publish("C", "100.64.0.12");
  EXPECT_TRUE(mesh::sshLeaseViews(kLeaseNow)["C"].Selected);
  EXPECT_EQ(target(), "100.64.0.12:8022");
}

TEST_F(LeaseTest, SelectionRules) {
  publish("A", "100.64.0.10");
  publish("B", "100.64.0.11", kNowS - 200);
  EXPECT_EQ(mesh::selectSSHDevice("B", kLeaseNow).error(), "device lease expired");
  EXPECT_EQ(mesh::selectSSHDevice("Z", kLeaseNow).error(), "device has no ssh access");
  publish("B", "100.64.0.11");
  ASSERT_TRUE(mesh::selectSSHDevice("B", kLeaseNow));
  EXPECT_EQ(target(), "100.64.0.11:8022");
  EXPECT_TRUE(mesh::sshLeaseViews(kLeaseNow)["B"].Selected);
  // Two online leases and no selection: nothing is guessed.
  {
    std::lock_guard lk(mesh::deviceLeaseMutex());
    auto st = mesh::readDeviceLeaseStoreLocked();
    st.selected_id.clear();
    ASSERT_TRUE(mesh::writeDeviceLeaseStoreLocked(st));
  }
  EXPECT_EQ(target(), "select one online ssh device");
}

TEST_F(LeaseTest, LegacySingleLeaseFileIsReadAndReplacedByTheNextPublication) {
  ASSERT_TRUE(util::ensureDir(t.path + "/tarvik"));
  ASSERT_TRUE(
      util::writeFileAtomic(mesh::deviceLeasePath(), R"({"ip":"100.64.0.30","ssh_port":8022,"ts":1800000000})"));
  {
    std::lock_guard lk(mesh::deviceLeaseMutex());
    auto s = mesh::readDeviceLeaseStoreLocked();
    EXPECT_EQ(s.selected_id, "legacy");
    ASSERT_EQ(s.devices.count("legacy"), 1u);
    EXPECT_EQ(s.devices["legacy"].device_id, "legacy");
  }
  EXPECT_EQ(target(), "100.64.0.30:8022");
  publish("A", "100.64.0.10");
  auto views = mesh::sshLeaseViews(kLeaseNow);
  EXPECT_EQ(views.count("legacy"), 0u);
  EXPECT_TRUE(views["A"].Selected);
  EXPECT_EQ(
      util::readFile(mesh::deviceLeasePath()).value_or(""),
      R"({"version":2,"selected_id":"A","devices":{"A":{"device_id":"A","label":"A-label","ip":"100.64.0.10","ssh_port":8022,"ts":1800000000}}})");
}

// A TCP echo server on loopback for one test.
struct EchoServer {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::string addr;
  std::thread th;
  EchoServer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, (sockaddr*)&a, sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, (sockaddr*)&a, &len);
    addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    th = std::thread([this] {
      for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) {
        char buf[4096];
        for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) ::send(c, buf, (size_t)n, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    th.join();
  }
};

int dial(const std::string& hostPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)std::stoi(hostPort.substr(hostPort.rfind(':') + 1)));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, (sockaddr*)&a, sizeof a) != 0) return -1;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

TEST_F(LeaseTest, AdbForwardCarriesBytesOnlyToAFreshOverlayAnnouncement) {
  EchoServer echo;
  std::vector<std::string> dialed;
  auto fwd = mesh::startLoopbackForward(
      "127.0.0.1:0", [] { return mesh::currentAdbTarget(util::now()); },
      [&](const std::string& t) {
        dialed.push_back(t);
        return echo.addr;  // the overlay, as the node maps it
      });
  ASSERT_TRUE(fwd) << fwd.error();
  auto roundTrip = [&] {
    int c = dial((*fwd)->addr());
    std::string msg = "host:version";
    ::send(c, msg.data(), msg.size(), MSG_NOSIGNAL);
    char buf[64];
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    ::close(c);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
  };
  EXPECT_EQ(roundTrip(), "");  // no announcement: closed at once
  int64_t now = util::unixSeconds(util::now());
  ASSERT_TRUE(mesh::writeAdbPort({"192.168.1.50", 5555, "", now}));
  EXPECT_EQ(roundTrip(), "");  // stored, but not an overlay address
  ASSERT_TRUE(mesh::writeAdbPort({"100.64.0.9", 5555, "", now - 13 * 60}));
  EXPECT_EQ(roundTrip(), "");  // expired
  EXPECT_TRUE(dialed.empty());
  ASSERT_TRUE(mesh::writeAdbPort({"100.64.0.9", 5555, "", now}));
  EXPECT_EQ(roundTrip(), "host:version");
  EXPECT_EQ(dialed, std::vector<std::string>{"100.64.0.9:5555"});
  (*fwd)->stop();
  EXPECT_EQ(dial((*fwd)->addr()), -1);
}

}  // namespace
