// Emulator throughput and repaint-snapshot cost, beside @xterm/headless.
//
// Prints, per corpus and grid and for each of a few rounds: our ingest rate,
// libvterm's own screen layer (the engine we used to build on), the peer's
// rate when node is present, and ours against both; the lowest ratios; the
// load average. Then the time to build the repaint snapshot of a session
// with a full 5000-line scrollback, and instructions per input byte under
// callgrind. `bench_emulator callgrind <logs|redraws|wide|mixed>` gives the
// instructions per byte of one corpus alone; `bench_emulator ingest <corpus>
// <MiB>` is the single ingest it measures.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <vterm.h>
}

#include "../tests/term/emulator_corpus.hpp"
#include "term/emulator.hpp"
#include "term/repaint_snapshot.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 16384;  // what a session's read loop hands over
constexpr int kReps = 7;
constexpr int kRounds = 3;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double oursMBps(const std::string& data, int cols, int rows) {
  double best = 1e30;
  for (int r = 0; r < kReps; r++) {
    term::Emulator e(cols, rows);
    auto t0 = Clock::now();
    for (size_t i = 0; i < data.size(); i += kChunk) (void)e.write(std::string_view(data).substr(i, kChunk));
    best = std::min(best, secondsSince(t0));
  }
  return double(data.size()) / 1e6 / best;
}

int sbPush(int, const VTermScreenCell*, void* user) {
  ++*static_cast<size_t*>(user);
  return 1;
}

double vtermScreenMBps(const std::string& data, int cols, int rows) {
  double best = 1e30;
  for (int r = 0; r < kReps; r++) {
    VTerm* vt = vterm_new(rows, cols);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    size_t pushed = 0;
    static VTermScreenCallbacks cbs{};
    cbs.sb_pushline = &sbPush;
    vterm_screen_set_callbacks(screen, &cbs, &pushed);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
    auto t0 = Clock::now();
    for (size_t i = 0; i < data.size(); i += kChunk)
      vterm_input_write(vt, data.data() + i, std::min(kChunk, data.size() - i));
    vterm_screen_flush_damage(screen);
    best = std::min(best, secondsSince(t0));
    vterm_free(vt);
  }
  return double(data.size()) / 1e6 / best;
}

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Folder holding node_modules/@xterm/headless, installed with npm on first
// use next to the benchmark binary; empty when node or the package is not
// available.
std::string peerDir(const char* argv0) {
  if (run("command -v node 2>/dev/null").empty()) return {};
  namespace fs = std::filesystem;
  fs::path dir = fs::absolute(fs::path(argv0)).parent_path() / "xterm-peer";
  if (!fs::exists(dir / "node_modules" / "@xterm" / "headless" / "package.json")) {
    fs::create_directories(dir);
    std::string cmd = "npm install --no-audit --no-fund --silent --prefix '" + dir.string() +
                      "' @xterm/headless@6.0.0 >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
    if (!fs::exists(dir / "node_modules" / "@xterm" / "headless" / "package.json")) return {};
  }
  return dir.string();
}

double peerMBps(const std::string& dir, const std::string& data, int cols, int rows) {
  if (dir.empty()) return 0;
  std::string file = dir + "/corpus.bin";
  {
    std::ofstream f(file, std::ios::binary);
    f.write(data.data(), std::streamsize(data.size()));
  }
  std::string out =
      run("node '" + std::string(AGENT_SOURCE_DIR) + "/bench/xterm_headless.js' '" + dir + "' '" + file + "' " +
          std::to_string(cols) + " " + std::to_string(rows) + " " + std::to_string(kReps) + " 2>/dev/null");
  std::filesystem::remove(file);
  size_t at = out.find("\"mbps\":");
  if (at == std::string::npos) return 0;
  return std::strtod(out.c_str() + at + 7, nullptr);
}

std::string repeatTo(size_t bytes, const std::string& unit) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

// Heap bytes an emulator holds once its 5000-line scrollback is full of
// coloured log output at 120x30 (what an idle session keeps).
size_t oursIdleBytes(const std::string& log) {
  malloc_trim(0);
  size_t before = mallinfo2().uordblks;
  auto e = std::make_unique<term::Emulator>(120, 30);
  for (size_t i = 0; i < log.size(); i += kChunk) (void)e->write(std::string_view(log).substr(i, kChunk));
  size_t after = mallinfo2().uordblks;
  return after > before ? after - before : 0;
}

long pssKiB(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/smaps_rollup");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Pss:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
  return -1;
}

// tmux's PSS per pane with the same output and a 5000-line history: a
// private server with 8 panes full of the log, less the same server with
// 8 empty panes, over 8. Negative when tmux is not there.
double tmuxPaneKiB(const std::string& logFile) {
  if (run("command -v tmux 2>/dev/null").empty()) return -1;
  std::string sock;
  auto tm = [&](const std::string& args) { return run("tmux -S '" + sock + "' " + args + " 2>/dev/null"); };
  int round = 0;
  auto measure = [&](const std::string& cmd) {
    sock = "/tmp/emu-bench-tmux-" + std::to_string(getpid()) + "-" + std::to_string(round++);
    tm("-f /dev/null new-session -d -x 120 -y 30 'sleep 600'");
    tm("set-option -g history-limit 5000");
    for (int i = 0; i < 8; i++) tm("new-window -d '" + cmd + "'");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::string pid = tm("display-message -p '#{pid}'");
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    long kib = pid.empty() ? -1 : pssKiB(pid);
    tm("kill-server");
    std::filesystem::remove(sock);
    return kib;
  };
  long empty = measure("sleep 600");
  long full = measure("cat " + logFile + "; sleep 600");
  std::fprintf(stderr, "tmux server PSS: 8 empty panes %ld KiB, 8 full panes %ld KiB\n", empty, full);
  if (empty < 0 || full < 0) return -1;
  return double(full - empty) / 8.0;
}

std::string corpusUnit(const std::string& name) {
  using namespace emutest;
  if (name == "logs") return compilerLog(2000);
  if (name == "redraws") return fullScreen(120, 30, 200, true);
  if (name == "wide") return wideMix(800);
  return compilerLog(300) + fullScreen(120, 30, 20, true) + wideMix(150);
}

// Instructions per input byte under callgrind: this program ingesting 1 and
// 3 MiB of a corpus, the difference over 2 MiB (start-up and set-up cancel
// out). Negative when valgrind is not there.
double instructionsPerByte(const char* self, const std::string& corpus) {
  auto collected = [&](int mib) -> double {
    std::string out = run("valgrind --tool=callgrind --callgrind-out-file=/dev/null '" + std::string(self) +
                          "' ingest " + corpus + " " + std::to_string(mib) + " 2>&1");
    size_t at = out.find("Collected :");
    return at == std::string::npos ? -1 : std::strtod(out.c_str() + at + 11, nullptr);
  };
  double a = collected(1), b = collected(3);
  if (a < 0 || b < 0) return -1;
  return (b - a) / double(2u << 20);
}

std::string loadAverage() {
  double l[3] = {-1, -1, -1};
  if (getloadavg(l, 3) != 3) return "unknown";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace emutest;
  if (argc == 4 && std::string(argv[1]) == "ingest") {  // one ingest, for callgrind
    std::string data = repeatTo(size_t(std::atoi(argv[3])) << 20, corpusUnit(argv[2]));
    term::Emulator e(120, 30);
    for (size_t i = 0; i < data.size(); i += kChunk) (void)e.write(std::string_view(data).substr(i, kChunk));
    return e.cols() == 120 ? 0 : 1;
  }
  if (argc == 3 && std::string(argv[1]) == "callgrind") {  // instructions per byte of one corpus
    double ipb = instructionsPerByte(argv[0], argv[2]);
    if (ipb < 0) std::printf("instructions per byte: valgrind not available\n");
    else std::printf("instructions per byte under callgrind, %s %.1f\n", argv[2], ipb);
    return ipb < 0 ? 1 : 0;
  }
  const size_t size = 16u << 20;
  struct Corpus {
    const char* name;
    std::string data;
  };
  std::vector<Corpus> corpora = {
      {"logs", repeatTo(size, corpusUnit("logs"))},
      {"redraws", repeatTo(size, corpusUnit("redraws"))},
      {"wide", repeatTo(size, corpusUnit("wide"))},
      {"mixed", repeatTo(size, corpusUnit("mixed"))},
  };
  std::string dir = peerDir(argv[0]);
  std::printf("emulator ingest, %d KiB chunks, best of %d per round, %d rounds; peer: %s\n", int(kChunk / 1024), kReps,
              kRounds,
              dir.empty() ? "@xterm/headless not available (no node or npm package)" : "@xterm/headless 6.0.0");
  std::printf("vt: libvterm's own screen layer on the same input; load average at start %s\n", loadAverage().c_str());
  std::printf("%-8s %-7s %5s %10s %10s %10s %9s %9s\n", "corpus", "grid", "round", "ours MB/s", "vt MB/s", "peer MB/s",
              "ours/peer", "ours/vt");
  struct Grid {
    int cols, rows;
  };
  // Each round measures the three engines one after the other, so a change
  // of load on the machine falls on all of them; the lowest ratio counts.
  std::vector<std::string> worst;
  for (const auto& c : corpora) {
    for (Grid g : {Grid{120, 30}, Grid{200, 50}}) {
      if (g.cols == 200 && std::string(c.name) != "mixed" && std::string(c.name) != "logs") continue;
      char grid[16];
      std::snprintf(grid, sizeof grid, "%dx%d", g.cols, g.rows);
      double minPeer = 1e30, minVt = 1e30;
      for (int round = 1; round <= kRounds; round++) {
        double ours = oursMBps(c.data, g.cols, g.rows);
        double vt = vtermScreenMBps(c.data, g.cols, g.rows);
        double peer = peerMBps(dir, c.data, g.cols, g.rows);
        minVt = std::min(minVt, ours / vt);
        if (peer > 0) {
          minPeer = std::min(minPeer, ours / peer);
          std::printf("%-8s %-7s %5d %10.1f %10.1f %10.1f %9.2f %9.2f\n", c.name, grid, round, ours, vt, peer,
                      ours / peer, ours / vt);
        } else {
          std::printf("%-8s %-7s %5d %10.1f %10.1f %10s %9s %9.2f\n", c.name, grid, round, ours, vt, "-", "-",
                      ours / vt);
        }
        std::fflush(stdout);
      }
      char line[128];
      if (minPeer < 1e30)
        std::snprintf(line, sizeof line, "%-8s %-7s lowest ours/peer %.2f, lowest ours/vt %.2f", c.name, grid, minPeer,
                      minVt);
      else std::snprintf(line, sizeof line, "%-8s %-7s lowest ours/vt %.2f", c.name, grid, minVt);
      worst.push_back(line);
    }
  }
  for (const std::string& w : worst) std::printf("%s\n", w.c_str());
  std::printf("load average at end %s\n", loadAverage().c_str());

  // Repaint snapshot of a session with a full scrollback.
  term::Emulator e(120, 30);
  std::string log = compilerLog(6000);
  for (size_t i = 0; i < log.size(); i += kChunk) (void)e.write(std::string_view(log).substr(i, kChunk));
  double best = 1e30;
  size_t bytes = 0;
  for (int r = 0; r < 20; r++) {
    auto t0 = Clock::now();
    std::string snap = term::buildRepaintSnapshot(e, "");
    best = std::min(best, secondsSince(t0));
    bytes = snap.size();
  }
  std::printf("snapshot: %zu scrollback lines at 120x30, %.2f ms, %zu bytes\n", e.scrollbackLen(), best * 1e3, bytes);

  if (!run("command -v valgrind 2>/dev/null").empty()) {
    for (const char* c : {"logs", "redraws", "wide"})
      std::printf("instructions per byte under callgrind, %-7s %.1f (aim under 55)\n", c,
                  instructionsPerByte(argv[0], c));
  } else {
    std::printf("instructions per byte: valgrind not available\n");
  }

  // Memory of an idle session's emulator with a full scrollback, beside a
  // tmux pane holding the same history.
  size_t ours = oursIdleBytes(log);
  std::string logFile = "/tmp/emu-bench-log-" + std::to_string(getpid());
  {
    std::ofstream f(logFile, std::ios::binary);
    f << log;
  }
  double tmux = tmuxPaneKiB(logFile);
  std::filesystem::remove(logFile);
  if (tmux > 0)
    std::printf(
        "memory, full 5000-line scrollback at 120x30: ours %.0f KiB heap, tmux %.0f KiB PSS per pane, ours/tmux %.2f\n",
        double(ours) / 1024, tmux, double(ours) / 1024 / tmux);
  else
    std::printf("memory, full 5000-line scrollback at 120x30: ours %.0f KiB heap (tmux not available)\n",
                double(ours) / 1024);
  return 0;
}
