// What a child the host starts can inherit: nothing but its standard
// streams, however many listeners and connections the host holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "net/http_client.hpp"
#include "net/server.hpp"
#include "net_test_util.hpp"
#include "util/files.hpp"
#include "util/process_run.hpp"
#include "util/strings.hpp"

namespace {

// An idle client connection that the test itself does not let its children
// inherit.
int dialCloexec(const std::string& addr) {
  int fd = nettest::dialTCP(addr);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

// This process's sockets and kernel objects (epoll, eventfd, timerfd) that
// a child would inherit: "<fd> <link>" each.
std::vector<std::string> inheritableSockets() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string link = std::filesystem::read_symlink(e.path(), ec).string();
    if (ec || !(link.starts_with("socket:") || link.starts_with("anon_inode:"))) continue;
    std::string fd = e.path().filename().string();
    auto info = util::readFile("/proc/self/fdinfo/" + fd, 4096).value_or("");
    auto at = info.find("flags:");
    if (at == std::string::npos) continue;
    unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
    if (!(flags & O_CLOEXEC)) out.push_back(fd + " " + link);
  }
  return out;
}

}  // namespace

// A probe run for a request (a tool's --help, git) while the host listens and
// holds another client's connection: the child sees 0, 1 and 2 only, even
// where a descriptor of the process was opened without close-on-exec.
TEST(ChildDescriptors, AProbeChildHoldsOnlyItsStandardStreams) {
  auto srv = net::Server::start("127.0.0.1:0", [](net::ResponseWriter& w, net::Request&) {
    util::ProcessOptions o;
    o.argv = {"sh", "-c", "ls /proc/$$/fd"};
    auto r = util::runProcess(o);
    w.write(r.started ? r.out : "not started: " + r.startError);
  });
  ASSERT_TRUE(srv) << srv.error();
  std::string addr = (*srv)->addr();
  int idle = dialCloexec(addr);
  ASSERT_GE(idle, 0);
  int leaky = ::open("/dev/null", O_RDONLY);  // as a library that forgets O_CLOEXEC would
  ASSERT_GE(leaky, 3);
  auto res = net::httpGet("http://" + addr + "/probe");
  ::close(leaky);
  ::close(idle);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(util::split(std::string(util::trimSpace(res->body)), "\n"), (std::vector<std::string>{"0", "1", "2"}))
      << res->body;
}

// The listener, an accepted connection, an outgoing one and the loops'
// own descriptors are all close-on-exec while a request is being served.
TEST(ChildDescriptors, EverySocketOfServerAndClientIsCloseOnExec) {
  // What the test runner handed this process is not ours to judge.
  auto before = inheritableSockets();
  std::vector<std::string> seen;
  auto srv = net::Server::start("127.0.0.1:0", [&](net::ResponseWriter& w, net::Request&) {
    for (auto& s : inheritableSockets())
      if (std::find(before.begin(), before.end(), s) == before.end()) seen.push_back(s);
    w.write("ok");
  });
  ASSERT_TRUE(srv) << srv.error();
  int idle = dialCloexec((*srv)->addr());
  ASSERT_GE(idle, 0);
  auto res = net::httpGet("http://" + (*srv)->addr() + "/");
  ::close(idle);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->body, "ok");
  EXPECT_TRUE(seen.empty()) << util::join(seen, ", ");
}
