// 140 terminal attaches through the front end (`serve` proxying to the
// durable host it starts), from four loopback client addresses: how many
// open, and whether /health still answers for another client meanwhile.
// Before the host counted forwarded clients as themselves, all of them
// shared the front end's one slot of 128 on the host. Prints one figure per
// line and the load average.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.hpp"
#include "platform/open_files.hpp"
#include "re2/re2.h"
#include "spawn_logged.hpp"
#include "util/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// The same token goes into the child's environment, the request that creates the session and each
// attach, so all three must use this constant.
constexpr const char* kToken = "bench-owner-token";

// The address the front end bound, from the banner it prints once it
// listens ("" when none came within `limit`): it is given port 0, so no
// other process can take its port between a pick and the bind.
std::string bannerAddr(const std::string& outPath, std::chrono::milliseconds limit) {
  // The longer "proxy serving on" stands before plain "proxy" because RE2 prefers earlier
  // alternatives; the other way round, the capture would be the word "serving" instead of the
  // address.
  static const RE2 banner("QUORVEL Beta (?:ptyd serving on|proxy serving on|proxy) (\\S+)");
  std::string addr;
  for (auto end = Clock::now() + limit; Clock::now() < end;) {
    std::ifstream in(outPath);
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (RE2::PartialMatch(out, banner, &addr)) return addr;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

// Binds the source address before connecting, so the server sees the client as `from`; source port
// 0 lets the kernel pick a free one. Returns a connected socket the caller must close, or -1.
int dialFrom(const std::string& from, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  dst.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the blank line that ends an HTTP head, or until the limit, end of stream or an
// error. Whatever came is returned, perhaps partial or empty, so the caller must check the text
// itself.
std::string readHead(int fd, std::chrono::milliseconds limit) {
  std::string got;
  auto end = Clock::now() + limit;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    // Recomputed on each pass, so the limit covers the whole head: with 10 s allowed and 3 s gone,
    // poll waits at most 7000 ms more.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The durable host started by the front end, found by its command line.
pid_t findHost(const std::string& hostAddr) {
  DIR* d = ::opendir("/proc");
  if (!d) return -1;
  pid_t found = -1;
  // The kernel ends each argument in cmdline with a NUL, so the pattern carries them too and
  // matches whole arguments only.
  std::string want = std::string("sessiond") + '\0' + "--addr" + '\0' + hostAddr + '\0';
  while (dirent* e = ::readdir(d)) {
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Matches only when these are the last arguments and something precedes them. Entries without
    // a readable cmdline give an empty string and fail the size test.
    if (cmd.size() > want.size() && cmd.ends_with(want)) found = std::atoi(e->d_name);
  }
  ::closedir(d);
  return found;
}

}  // namespace

int main() {
  platform::raiseOpenFileLimit();
  char tmpl[] = "/tmp/proxied-attaches-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  unsigned v = static_cast<unsigned>(::getpid()) * 2654435761u;
  std::string hostAddr = "127." + std::to_string(10 + v % 200) + "." + std::to_string((v >> 8) % 250 + 1) + "." +
                         std::to_string((v >> 16) % 250 + 1) + ":8099";
  std::vector<std::string> env = {"HOME=" + dir,
                                  "XDG_STATE_HOME=" + dir + "/state",
                                  "PATH=/usr/local/bin:/usr/bin:/bin",
                                  "SHELL=/bin/bash",
                                  "LANG=C.UTF-8",
                                  std::string("QUORVEL_BETA_TOKEN=") + kToken,
                                  "QUORVEL_BETA_LAN_OFF=1",
                                  "QUORVEL_BETA_SESSIOND=" + hostAddr};
  std::vector<std::string> args = {AGENT_BIN, "serve", "--addr", "127.0.0.1:0"};
  std::string log = dir + "/serve.out";
  pid_t fe = bench::spawnLogged(args, env, log);
  if (fe < 0) return 1;

  const std::string front = bannerAddr(log, std::chrono::seconds(20));
  // Port 0 means no banner came; the loops below then do nothing and the run ends with status 1.
  const int port = front.empty() ? 0 : std::atoi(front.substr(front.rfind(':') + 1).c_str());
  bool up = false;
  for (int i = 0; i < 200 && !up && port > 0; ++i) {
    auto r = net::httpGet("http://" + front + "/health", std::chrono::seconds(1));
    up = r && r->status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string id;
  if (up) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = "http://" + front + "/api/sessions";
    req.headers.set("Authorization", std::string("Bearer ") + kToken);
    req.headers.set("Content-Type", "application/json");
    req.body = R"({"Shell":"bash","Title":"bench","Cols":80,"Rows":24})";
    req.timeout = std::chrono::seconds(15);
    auto r = net::httpDo(req);
    // On any failure id stays empty, which skips the attaches.
    if (r && r->status == 200) id = json::parse(r->body).value("id", "");
  }

  int opened = 0, refused = 0;
  std::vector<int> fds;
  auto t0 = Clock::now();
  for (int i = 0; i < 140 && !id.empty(); ++i) {
    int fd = dialFrom("127.0.0." + std::to_string(2 + i % 4), port);
    if (fd < 0) {
      ++refused;
      continue;
    }
    std::string head = "GET /api/attach?id=" + id + " HTTP/1.1\r\nHost: " + front +
                       "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: quorvel-token." +
                       std::string(kToken) + "\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // Waiting for each answer before the next dial makes the attaches sequential, so openMs is the
    // sum of all handshakes.
    std::string got = readHead(fd, std::chrono::seconds(10));
    if (got.starts_with("HTTP/1.1 101")) {
      ++opened;
      // Kept open so that earlier attaches still count while later ones, and the health request,
      // are tried.
      fds.push_back(fd);
    } else {
      ++refused;
      ::close(fd);
    }
  }
  double openMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  auto t1 = Clock::now();
  auto h = net::httpGet("http://" + front + "/health", std::chrono::seconds(5));
  double healthMs = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();

  std::ifstream la("/proc/loadavg");
  std::string load;
  std::getline(la, load);
  std::printf("front_end_up %s session %s\n", up ? "yes" : "no", id.empty() ? "none" : id.c_str());
  std::printf("attaches_opened %d of 140 (refused %d) in %.0f ms\n", opened, refused, openMs);
  // A failed request still prints its elapsed time.
  std::printf("health_while_held %s in %.1f ms\n", h && h->status == 200 ? "200" : "failed", healthMs);
  std::printf("loadavg %s\n", load.c_str());

  for (int fd : fds) ::close(fd);
  pid_t host = findHost(hostAddr);
  if (fe > 0) {
    ::kill(fe, SIGKILL);
    ::waitpid(fe, nullptr, 0);
  }
  // The guard matters: findHost returns -1 for no match, and kill with pid -1 signals every
  // process this user may signal.
  if (host > 0) ::kill(host, SIGKILL);
  std::system(("rm -rf '" + dir + "'").c_str());
  // Only the attach count decides the status; the health result is just printed.
  return opened == 140 ? 0 : 1;
}
