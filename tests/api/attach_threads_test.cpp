// Threads do not grow with sessions or attached clients: consoles and
// attaches run on the manager's fixed pool of event loops, and the server's
// connection thread is let go once an attach is handed over.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "util/files.hpp"

#include "attach_support.hpp"

using namespace attach_test;

namespace {

int threadCount() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The names of this process's threads, for a failure message.
std::string threadNames() {
  std::map<std::string, int> names;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = util::readFile(e.path().string() + "/comm").value_or("?\n");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    ++names[name];
  }
  std::string out;
  for (const auto& [name, n] : names) out += name + " x" + std::to_string(n) + "; ";
  return out;
}

// A client without a thread of its own: the upgrade request on a plain
// socket, the 101 answer read, then the socket is simply held open.
int rawAttach(const std::string& addr, const std::string& query) {
  auto colon = addr.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req = "GET /api/attach?" + query + " HTTP/1.1\r\nHost: " + addr +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: quorvel-token." +
                    std::string(identity_test::kOwner) + "\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != ssize_t(req.size())) {
    ::close(fd);
    return -1;
  }
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
  if (head.rfind("HTTP/1.1 101", 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits until `ok` holds (the count settles as connection threads leave).
bool settles(const std::function<bool()>& ok) {
  auto end = std::chrono::steady_clock::now() + 20s;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class AttachThreadsTest : public AttachFixture {};

TEST_F(AttachThreadsTest, ThreadsStayFlatWith32SessionsAnd32Clients) {
  attachTiming.pingEvery = attachTiming.pongWait = 60s;  // the raw clients answer no pings
  // The loops start with the first session; counted from there on.
  (void)m->loops();
  const int idle = threadCount();
  const std::string idleNames = threadNames();
  std::vector<session::SessionPtr> sessions;
  for (int i = 0; i < 32; ++i) {
    auto s = m->Create("sh", "t", dir.path(), "", 80, 24, {});
    ASSERT_TRUE(s) << s.error();
    sessions.push_back(*s);
  }
  int withSessions = 0;
  EXPECT_TRUE(settles([&] { return (withSessions = threadCount()) <= idle + 2; }))
      << "idle " << idle << ", with 32 sessions " << withSessions << ": " << threadNames() << " (idle: " << idleNames
      << ")";

  std::vector<int> fds;
  for (auto& s : sessions) {
    int fd = rawAttach(server->addr(), "id=" + s->ID);
    ASSERT_GE(fd, 0) << s->ID;
    fds.push_back(fd);
  }
  // Every client is attached (its session has its output queue) ...
  EXPECT_TRUE(settles([&] {
    for (auto& s : sessions) {
      if (s->outputStats().subscribers != 1) return false;
    }
    return true;
  }));
  // ... and the threads are what they were: none per session or client.
  int withClients = 0;
  EXPECT_TRUE(settles([&] { return (withClients = threadCount()) <= idle + 2; }))
      << "idle " << idle << ", with 32 attached clients " << withClients << ": " << threadNames()
      << " (idle: " << idleNames << ")";

  // The clients are live: input typed by one reaches its console, and the
  // echo comes back on the socket.
  std::string frame = "\x82\x85" + std::string(4, '\0') + "true\r";  // masked (zero mask) binary message
  ASSERT_EQ(::write(fds[0], frame.data(), frame.size()), ssize_t(frame.size()));
  std::string got;
  char buf[4096];
  EXPECT_TRUE(settles([&] {
    ssize_t n = ::recv(fds[0], buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, size_t(n));
    return got.find("true") != std::string::npos;
  }));
  for (int fd : fds) ::close(fd);
  // Dropped clients leave their sessions.
  EXPECT_TRUE(settles([&] {
    for (auto& s : sessions) {
      if (s->outputStats().subscribers != 0) return false;
    }
    return true;
  }));
}

}  // namespace
