// Memory per session: the whole process's growth for each live session
// whose output ring (4 MiB) and scrollback (5000 lines) are full of coloured
// log output, against tmux's growth per pane holding the same output with a
// 5000-line history.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/pty.hpp"
#include "platform/shells_exec.hpp"
#include "session/manager.hpp"

namespace {

constexpr int kSessions = 16;
constexpr int kLogLines = 40000;

// The first three fields of /proc/loadavg.
std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// "Rss:" or "Pss:" of a process, in KiB.
long smapsKiB(const std::string& pid, const char* key) {
  std::ifstream f("/proc/" + pid + "/smaps_rollup");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  return -1;
}

// Our growth per session, in KiB.
double oursPerSession(const std::string& logFile, size_t logBytes) {
  auto m = session::NewManager();
  const std::string script = "cat " + logFile + "; exec sleep 600";
  m->startConsole = [&](const std::vector<std::string>&, const std::string& dir, int c, int r,
                        const std::vector<std::string>& env) -> util::Result<session::PtyPtr> {
    return platform::Pty::start({"bash", "-c", script}, dir, c, r, env);
  };
  std::vector<session::SessionPtr> all;
  auto make = [&] {
    auto s = m->Create("bash", "bench", "/tmp", "", 120, 30, {});
    if (!s) {
      std::fprintf(stderr, "create: %s\n", s.error().c_str());
      std::exit(1);
    }
    all.push_back(*s);
  };
  // Every byte in the ring and parsed into the scrollback, then a moment
  // for the process to settle.
  auto parsed = [](const session::SessionPtr& s) { return s->outputStats().unparsedBytes == 0; };
  auto settle = [&] {
    for (auto& s : all)
      for (int i = 0; i < 3000 && (s->ringSeq() < logBytes || !parsed(s)); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(2));
  };
  // One session first, so the loops, their threads and the first arenas are
  // in the baseline.
  make();
  settle();
  long before = smapsKiB("self", "Rss:");
  struct mallinfo2 mb = mallinfo2();
  for (int i = 0; i < kSessions; i++) make();
  settle();
  long after = smapsKiB("self", "Rss:");
  // A figure over sessions that ended means nothing: every console took
  // its whole flood and is still there.
  int gone = 0;
  for (auto& s : all)
    if (!s->hasLivePTY() || s->Archived() || s->ringSeq() < logBytes) ++gone;
  if (gone) {
    std::fprintf(stderr, "%d of %d sessions ended or lost output during the flood\n", gone, int(all.size()));
    std::exit(1);
  }
  std::printf("all %d sessions alive after the flood\n", int(all.size()));
  struct mallinfo2 ma = mallinfo2();
  // Where it goes: live heap, and free heap in the arenas (resident or
  // already given back to the kernel).
  std::printf("heap per session: in use %.0f KiB, free in arenas %.0f KiB, mmapped %.0f KiB, arena %.0f KiB\n",
              (double(ma.uordblks) - double(mb.uordblks)) / 1024 / kSessions,
              (double(ma.fordblks) - double(mb.fordblks)) / 1024 / kSessions,
              (double(ma.hblkhd) - double(mb.hblkhd)) / 1024 / kSessions,
              (double(ma.arena) - double(mb.arena)) / 1024 / kSessions);
  size_t ring = 0, held = 0, plain = 0;
  for (auto& s : all) {
    const session::OutputStats st = s->outputStats();
    ring += st.ringBytes;
    held += st.ringHeldBytes;
    plain += st.ringSealedPlain;
  }
  std::printf("ours: %d sessions, rings %.1f MiB of output held in %.1f MiB, %zu sealed blocks not compressed\n",
              int(all.size()), ring / 1048576.0, held / 1048576.0, plain);
  for (auto& s : all) m->Remove(s->ID);
  return double(after - before) / kSessions;
}

// tmux's growth per pane, in KiB (PSS of its server); negative without tmux.
double tmuxPerPane(const std::string& logFile) {
  if (platform::findExecutable("tmux").empty()) return -1;
  std::string sock;
  auto tm = [&](const std::string& args) { return run("tmux -S '" + sock + "' " + args + " 2>/dev/null"); };
  int round = 0;
  auto measure = [&](const std::string& cmd) {
    sock = "/tmp/mem-bench-tmux-" + std::to_string(getpid()) + "-" + std::to_string(round++);
    tm("-f /dev/null new-session -d -x 120 -y 30 'sleep 600'");
    tm("set-option -g history-limit 5000");
    for (int i = 0; i < kSessions; i++) tm("new-window -d '" + cmd + "'");
    std::this_thread::sleep_for(std::chrono::seconds(4));
    std::string pid = tm("display-message -p '#{pid}'");
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    long kib = pid.empty() ? -1 : smapsKiB(pid, "Pss:");
    tm("kill-server");
    std::filesystem::remove(sock);
    return kib;
  };
  long empty = measure("sleep 600");
  long full = measure("cat " + logFile + "; sleep 600");
  if (empty < 0 || full < 0) return -1;
  return double(full - empty) / kSessions;
}

// Long coloured log lines (about 155 bytes each): a timestamp, a level, a
// component and key=value fields in colour, with varied messages, ids and
// numbers, as a service's log looks rather than one line repeated.
void writeLog(const std::string& path, int lines) {
  uint64_t x = 0x9e3779b97f4a7c15ull;
  auto rnd = [&](uint64_t n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x % n;
  };
  static const char* const kLevels[][2] = {{"\x1b[32m", "INFO "}, {"\x1b[32m", "INFO "},  {"\x1b[32m", "INFO "},
                                           {"\x1b[32m", "INFO "}, {"\x1b[34m", "DEBUG"},  {"\x1b[34m", "DEBUG"},
                                           {"\x1b[33m", "WARN "}, {"\x1b[1;31m", "ERROR"}};
  static const char* const kParts[] = {"api.handler",  "db.pool",     "cache.redis", "auth.session",
                                       "queue.worker", "http.client", "sched.cron",  "billing",
                                       "search.index", "storage.s3",  "mail.sender", "ws.gateway"};
  static const char* const kMethods[] = {"GET", "GET", "POST", "PUT", "DELETE", "PATCH"};
  static const char* const kPaths[] = {"/api/v1/items",  "/api/v1/users",  "/api/v2/orders",  "/healthz",
                                       "/api/v1/search", "/static/app.js", "/api/v1/invoices"};
  auto key = [](const char* k) { return std::string("\x1b[36m") + k + "\x1b[0m="; };
  auto hex = [&](int n) {
    std::string h;
    for (int i = 0; i < n; i++) h += "0123456789abcdef"[rnd(16)];
    return h;
  };
  std::string out;
  long ms = 0;
  char buf[512];
  for (int i = 0; i < lines; i++) {
    ms += long(rnd(400));
    const auto& lv = kLevels[rnd(std::size(kLevels))];
    std::snprintf(buf, sizeof buf, "2026-12-17T%02ld:%02ld:%02ld.%03ldZ %s%s\x1b[0m \x1b[35m%-12s\x1b[0m ",
                  9 + ms / 3600000 % 12, ms / 60000 % 60, ms / 1000 % 60, ms % 1000, lv[0], lv[1],
                  kParts[rnd(std::size(kParts))]);
    out += buf;
    switch (rnd(5)) {
      case 0:
      case 1:
        std::snprintf(buf, sizeof buf, "request served %s%s %s%s/%lu %s%lu %s%lu.%lu\n", key("method").c_str(),
                      kMethods[rnd(std::size(kMethods))], key("path").c_str(), kPaths[rnd(std::size(kPaths))],
                      (unsigned long)rnd(100000), key("status").c_str(), (unsigned long)(rnd(10) ? 200 : 404),
                      key("ms").c_str(), (unsigned long)rnd(900), (unsigned long)rnd(10));
        break;
      case 2:
        std::snprintf(buf, sizeof buf, "query done %s%lu %s%lu %s%s %s%lu\n", key("rows").c_str(),
                      (unsigned long)rnd(5000), key("conn").c_str(), (unsigned long)rnd(64), key("stmt").c_str(),
                      hex(16).c_str(), key("us").c_str(), (unsigned long)rnd(90000));
        break;
      case 3:
        std::snprintf(buf, sizeof buf, "job %s finished %s%lu %s%lu %s%s\n", hex(8).c_str(), key("attempt").c_str(),
                      (unsigned long)rnd(4) + 1, key("queued_ms").c_str(), (unsigned long)rnd(30000),
                      key("tenant").c_str(), hex(6).c_str());
        break;
      default:
        std::snprintf(buf, sizeof buf, "cache %s %s%s:%lu %s%lu %s%lu%%\n", rnd(3) ? "hit" : "miss", key("key").c_str(),
                      kParts[rnd(std::size(kParts))], (unsigned long)rnd(1000000), key("bytes").c_str(),
                      (unsigned long)rnd(65536), key("ratio").c_str(), (unsigned long)rnd(100));
        break;
    }
    out += buf;
  }
  std::ofstream(path, std::ios::binary) << out;
}

}  // namespace

int main() {
  std::string dir = "/tmp/bench-session-memory-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string logFile = dir + "/log.txt";
  // About 6 MB: more than the ring holds and more than 5000 lines.
  writeLog(logFile, kLogLines);
  const size_t logBytes = std::filesystem::file_size(logFile);
  double ours = oursPerSession(logFile, logBytes);
  double tmux = tmuxPerPane(logFile);
  std::printf(
      "whole-process growth per live session, %.1f MB of log output in %d lines of %.0f bytes (full ring and "
      "scrollback): %.0f KiB\n",
      logBytes / 1e6, kLogLines, double(logBytes) / kLogLines, ours);
  if (tmux > 0)
    std::printf(
        "tmux server growth per pane, same output, 5000-line history: %.0f KiB  -> ours : tmux %.2f"
        "  (aim: about 0.8)\n",
        tmux, ours / tmux);
  else std::printf("tmux not available\n");
  std::printf("load average %s\n", loadAverage().c_str());
  std::filesystem::remove_all(dir);
  return 0;
}
