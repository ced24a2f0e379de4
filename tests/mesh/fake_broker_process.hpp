#pragma once
// Starts the fake coordination server (tests/fixtures/fakebroker) on a
// loopback port for one test and stops it at the end. Other test areas may
// include this too.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.hpp"
#include "util/json.hpp"

namespace meshtest {

class FakeBrokerProcess {
 public:
  explicit FakeBrokerProcess(std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {FAKE_BROKER_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (::posix_spawn(&pid_, FAKE_BROKER_BIN, &fa, nullptr, a.data(), ::environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The first line names the bound address.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (pid_ > 0 && line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, (size_t)n);
    }
    ::close(fds[0]);
    const std::string tag = "FAKE-BROKER-LISTENING ";
    if (line.starts_with(tag)) addr_ = line.substr(tag.size(), line.find('\n') - tag.size());
  }
  ~FakeBrokerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; i++) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  FakeBrokerProcess(const FakeBrokerProcess&) = delete;
  FakeBrokerProcess& operator=(const FakeBrokerProcess&) = delete;

  bool ok() const { return !addr_.empty(); }
  pid_t pid() const { return pid_; }
  const std::string& addr() const { return addr_; }
  std::string url() const { return "http://" + addr_; }

  // Every request served so far: {method, path, query, headers, body}.
  json requests() const {
    auto r = net::httpGet(url() + "/_fake/requests", std::chrono::seconds(5));
    if (!r || r->status != 200) return json::array();
    return util::jsonDecodeFirst(r->body).value_or(json::array());
  }
  // The recorded requests for `path`, oldest first.
  std::vector<json> requestsTo(const std::string& path) const {
    std::vector<json> out;
    for (const auto& r : requests())
      if (r.value("path", "") == path) out.push_back(r);
    return out;
  }
  bool scenario(const json& s) const {
    auto r = net::httpPost(url() + "/_fake/scenario", "application/json", util::jsonEncode(s), std::chrono::seconds(5));
    return r && r->status == 200;
  }

 private:
  pid_t pid_ = -1;
  std::string addr_;
};

}  // namespace meshtest
