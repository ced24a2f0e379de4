#include "platform/process_tree.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "util/strings.hpp"

namespace platform {

namespace {

std::string readSmallFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string baseNameOf(std::string_view p) {
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

bool isInterpreter(std::string_view name) {
  static const char* const kNames[] = {"node", "nodejs", "python", "python3", "bun", "deno", "sh", "bash"};
  for (const char* n : kNames)
    if (name == n) return true;
  return name.starts_with("python3.");
}

void fillNames(ProcEntry& e, const std::string& dir, const std::string& comm) {
  auto add = [&](std::string n) {
    n = util::toLower(n);
    if (!n.empty() && std::find(e.names.begin(), e.names.end(), n) == e.names.end()) e.names.push_back(n);
  };
  add(comm);
  char buf[4096];
  ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
  std::string exeBase;
  if (n > 0) {
    std::string exe(buf, size_t(n));
    if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
    exeBase = baseNameOf(exe);
    add(exeBase);
  }
  std::string cmdline = readSmallFile(dir + "/cmdline");
  std::vector<std::string> args;
  size_t start = 0;
  while (start < cmdline.size() && args.size() < 2) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    args.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) add(baseNameOf(args[0]));
  // A script run by an interpreter ("node .../codex") is named by its script.
  std::string a0 = args.empty() ? "" : util::toLower(baseNameOf(args[0]));
  if (args.size() > 1 && !args[1].starts_with("-") &&
      (isInterpreter(util::toLower(exeBase)) || isInterpreter(a0)))
    add(baseNameOf(args[1]));
}

}  // namespace

std::vector<ProcEntry> listProcesses(bool withNames) {
  std::vector<ProcEntry> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (struct dirent* ent = ::readdir(d)) {
    const char* nm = ent->d_name;
    if (*nm < '0' || *nm > '9') continue;
    auto pid = util::parseInt(nm);
    if (!pid || *pid <= 0) continue;
    std::string dir = std::string("/proc/") + nm;
    std::string stat = readSmallFile(dir + "/stat");
    // "pid (comm) state ppid pgrp session ...": comm may hold blanks and
    // parentheses, so parse from the last ")".
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    ProcEntry e;
    long ppid = 0, pgrp = 0, sid = 0;
    if (!(rest >> e.state >> ppid >> pgrp >> sid)) continue;
    e.pid = pid_t(*pid);
    e.ppid = pid_t(ppid);
    e.sid = pid_t(sid);
    if (withNames) fillNames(e, dir, stat.substr(open + 1, close - open - 1));
    out.push_back(std::move(e));
  }
  ::closedir(d);
  return out;
}

std::vector<pid_t> processTree(pid_t root, pid_t sid) {
  auto table = listProcesses(false);
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  std::unordered_map<pid_t, char> state;
  for (const auto& e : table) {
    children[e.ppid].push_back(e.pid);
    state[e.pid] = e.state;
  }
  std::set<pid_t> found;
  if (sid > 0)
    for (const auto& e : table)
      if (e.sid == sid && e.state != 'Z') found.insert(e.pid);
  if (root > 0) {
    std::vector<pid_t> stack{root};
    std::set<pid_t> seen;
    while (!stack.empty()) {
      pid_t p = stack.back();
      stack.pop_back();
      if (!seen.insert(p).second) continue;
      if (auto it = state.find(p); it != state.end() && it->second != 'Z') found.insert(p);
      if (auto it = children.find(p); it != children.end())
        for (pid_t c : it->second) stack.push_back(c);
    }
  }
  return {found.begin(), found.end()};
}

bool killProcessTree(pid_t root, std::chrono::milliseconds grace, std::chrono::milliseconds killWait) {
  if (root <= 0) return true;
  using clock = std::chrono::steady_clock;
  auto tree = processTree(root, root);
  if (tree.empty()) return true;
  for (pid_t p : tree) {
    ::kill(p, SIGHUP);
    ::kill(p, SIGCONT);
  }
  auto deadline = clock::now() + grace;
  while (clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tree = processTree(root, root);
    if (tree.empty()) return true;
  }
  deadline = clock::now() + killWait;
  for (;;) {
    for (pid_t p : tree) ::kill(p, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tree = processTree(root, root);
    if (tree.empty()) return true;
    if (clock::now() >= deadline) return false;
  }
}

bool hasDescendantImageIn(const std::vector<ProcEntry>& table, pid_t root, std::string_view image) {
  std::string wanted = util::toLower(util::trimSpace(image));
  if (root <= 0 || wanted.empty()) return false;
  std::unordered_map<pid_t, pid_t> parent;
  for (const auto& e : table) parent[e.pid] = e.ppid;
  for (const auto& e : table) {
    if (e.pid == root || e.state == 'Z') continue;
    if (std::find(e.names.begin(), e.names.end(), wanted) == e.names.end()) continue;
    pid_t p = e.ppid;
    for (int i = 0; i < 64 && p != 0; ++i) {
      if (p == root) return true;
      auto it = parent.find(p);
      if (it == parent.end()) break;
      p = it->second;
    }
  }
  return false;
}

bool hasDescendantImage(pid_t root, std::string_view image) {
  if (root <= 0 || util::trimSpace(image).empty()) return false;
  return hasDescendantImageIn(listProcesses(true), root, image);
}

}  // namespace platform
