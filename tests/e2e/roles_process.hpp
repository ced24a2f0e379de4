#pragma once
// Helpers of the serving-role end-to-end tests: start the real agent binary
// with its own environment, read the addresses they bound, wait with deadlines,
// and stop every process a test started.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.hpp"
#include "re2/re2.h"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace roles_e2e {

// A random address in 127.0.0.0/8 (every one of them is loopback).
inline std::string randomLoopbackHost() {
  unsigned v =
      (unsigned)::getpid() * 2654435761u ^ (unsigned)std::chrono::steady_clock::now().time_since_epoch().count();
  return "127." + std::to_string(10 + v % 200) + "." + std::to_string((v >> 8) % 250 + 1) + "." +
         std::to_string((v >> 16) % 250 + 1);
}

inline std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

inline bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// The address a serving role of ours bound, read from the banner it prints
// once it listens (so tests can ask for port 0 and learn the port); "" when
// no banner came in time.
inline std::string bannerAddr(const std::string& outPath, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  static const RE2 banner(
      "QUORVEL Beta (?:ptyd serving on|proxy serving on|sessiond \\(durable session host\\) on|proxy) (\\S+)");
  std::string addr;
  waitFor([&] { return RE2::PartialMatch(util::readFile(outPath).value_or(""), banner, &addr); }, limit);
  return addr;
}

// The port the LAN listener bound, from its banner; 0 when none came.
inline int lanBannerPort(const std::string& outPath, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  static const RE2 banner("LAN-OFFLINE-TLS serving on https://\\S+:(\\d+)  ");
  int port = 0;
  waitFor([&] { return RE2::PartialMatch(util::readFile(outPath).value_or(""), banner, &port); }, limit);
  return port;
}

inline bool pidAlive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  // A zombie of ours still answers kill(0).
  auto stat = util::readFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

// The agent binary a Child runs: the build's own, unless a test put a copy
// of it into its temporary folder (see FrontEndTest).
inline std::string& agentBinary() {
  static std::string bin = AGENT_BIN;
  return bin;
}

// A child process of the test; killed (SIGKILL) when still running at the end.
class Child {
 public:
  // Standard input reads `inPath` (nothing by default). The agent with
  // `args`, or with `agent` false the program `args` names.
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& outPath,
        const std::string& inPath = "/dev/null", bool agent = true) {
    std::vector<std::string> argv;
    if (agent) argv.push_back(agentBinary());
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (::posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() { kill(SIGKILL); }
  pid_t pid() const { return pid_; }
  void kill(int sig) {
    if (pid_ > 0 && !reaped_) {  // (pid_ <= 0 would signal a group or every process)
      ::kill(pid_, sig);
      if (sig == SIGKILL) wait(std::chrono::seconds(10));
    }
  }
  // The exit status (or -signal), nullopt when it did not end in time.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (reaped_) return status_;
    if (pid_ <= 0) return std::nullopt;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Processes that are not our children (a detached durable host), found by
// their exact command line.
inline std::vector<pid_t> findProcesses(const std::vector<std::string>& argsAfterExe) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    auto pid = util::parseInt(e->d_name);
    if (!pid) continue;
    auto cmd = util::readFile(std::string("/proc/") + e->d_name + "/cmdline", 1 << 16);
    if (!cmd) continue;
    auto parts = util::split(*cmd, std::string_view("\0", 1));
    if (!parts.empty() && parts.back().empty()) parts.pop_back();
    if (parts.size() == argsAfterExe.size() + 1 &&
        std::equal(argsAfterExe.begin(), argsAfterExe.end(), parts.begin() + 1))
      out.push_back((pid_t)*pid);
  }
  ::closedir(d);
  return out;
}

// Stops a process that is not our child and waits until it is gone.
inline bool stopProcess(pid_t pid, int sig, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  if (pid <= 0) return false;  // never a process group or "every process"
  ::kill(pid, sig);
  return waitFor([&] { return !pidAlive(pid); }, limit);
}

// A request to `addr` with the tests' owner token (and a JSON body when
// there is one).
inline util::Result<net::ClientResponse> ownerCall(const std::string& addr, const std::string& method,
                                                   const std::string& path, const std::string& body = "",
                                                   std::chrono::seconds timeout = std::chrono::seconds(10)) {
  net::ClientRequest req;
  req.method = method;
  req.url = "http://" + addr + path;
  req.headers.set("Authorization", "Bearer owner-secret");
  if (!body.empty()) req.headers.set("Content-Type", "application/json");
  req.body = body;
  req.timeout = timeout;
  return net::httpDo(req);
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/roles-e2e-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A test that runs a front end and the durable host it starts, each with a
// home and state folder of the test's own and the owner token "owner-secret".
class FrontEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The channel guard lets the durable host address end only in the
    // channel's port; a loopback address of our own keeps tests apart.
    host_ = randomLoopbackHost() + ":8099";
    // A front end binds a port of its own choosing; a test that starts one
    // reads the address it bound with bannerAddr.
    front_ = loopback(0);
    // The durable host a front end starts writes its log beside the
    // executable: the agent runs from the test's own folder, so that log is
    // the test's and never lands in the build folder a user runs from.
    std::string bin = dir_.path() + "/bin";
    std::filesystem::create_directories(bin);
    std::error_code ec;
    std::filesystem::create_hard_link(AGENT_BIN, bin + "/agent", ec);
    if (ec) std::filesystem::copy_file(AGENT_BIN, bin + "/agent", ec);
    ASSERT_FALSE(ec) << ec.message();
    std::string webroot = util::joinPath(util::dirName(AGENT_BIN), "webroot");
    if (std::filesystem::exists(webroot)) std::filesystem::create_directory_symlink(webroot, bin + "/webroot", ec);
    agentBinary() = bin + "/agent";
  }
  void TearDown() override {
    // Every durable host a front end started for this test is stopped too.
    for (pid_t pid : findProcesses({"sessiond", "--addr", host_})) stopProcess(pid, SIGKILL);
    agentBinary() = AGENT_BIN;
  }
  std::vector<std::string> env(std::vector<std::string> extra = {}) {
    std::vector<std::string> e = {"HOME=" + dir_.path(),
                                  "XDG_STATE_HOME=" + dir_.path() + "/state",
                                  "PATH=/usr/local/bin:/usr/bin:/bin",
                                  "SHELL=/bin/bash",
                                  "LANG=C.UTF-8",
                                  "QUORVEL_BETA_TOKEN=owner-secret",
                                  "QUORVEL_BETA_LAN_OFF=1",
                                  "QUORVEL_BETA_SESSIOND=" + host_};
    // A later entry replaces an earlier one of the same name (the first
    // duplicate would win otherwise).
    for (const auto& x : extra) {
      std::string key = x.substr(0, x.find('=') + 1);
      std::erase_if(e, [&](const std::string& v) { return v.rfind(key, 0) == 0; });
      e.push_back(x);
    }
    return e;
  }

  TempDir dir_;
  std::string host_, front_;
};

}  // namespace roles_e2e
