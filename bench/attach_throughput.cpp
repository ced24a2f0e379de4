// Output throughput: a session prints 64 MB of log lines; the time until an
// attached WebSocket client has received all of it, against draining the
// same command's output from a bare pty, and against tmux running the same
// command in a detached session of the same size. The rows are taken in
// interleaved rounds (ATTACH_BENCH_ROUNDS, 5) and compared by their medians.
#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "attach_support.hpp"
#include "util/strings.hpp"

using namespace attach_bench;

namespace {

constexpr long long kBytes = 64ll << 20;
const std::string kLine = "2026-12-16T09:00:00Z INFO worker[3] request served path=/api/items status=200 ms=12";
std::string producer() { return util::sprintf("yes '%s' | head -c %lld", kLine.c_str(), kBytes); }
// Printed after the output; the command line that asks for it does not
// contain it (the shell computes the number).
const std::string kEnd = "END-OF-OUTPUT-42";
std::string endCmd() { return "echo END-OF-OUTPUT-$((6*7))"; }

double viaBarePty() {
  auto t0 = Clock::now();
  BarePty p(producer() + "; " + endCmd());
  size_t total = 0;
  if (!p.readUntil(kEnd, &total)) {
    std::fprintf(stderr, "pty: end marker missing\n");
    std::exit(1);
  }
  double ms = msSince(t0);
  std::printf("bare pty read loop   %8.0f ms  %7.1f MB/s  (%zu bytes)\n", ms, total / 1e6 / (ms / 1e3), total);
  return ms;
}

double viaAttach() {
  Host host;
  auto s = host.bash(120, 30);
  auto c = host.dial("id=" + s->ID + "&cols=120&rows=30");
  readOpening(*c);
  std::string seen;
  c->sendBinary("echo READY-$((2*3))\r");
  if (!readUntil(*c, "READY-6", seen)) std::exit(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  while (c->read(std::chrono::milliseconds(50))) {}
  // Counting without keeping: only a window is scanned for the marker.
  auto t0 = Clock::now();
  c->sendBinary(producer() + "; " + endCmd() + "\r");
  size_t total = 0;
  std::string window;
  bool done = false;
  while (!done) {
    auto m = c->read(std::chrono::seconds(60));
    if (!m) {
      std::fprintf(stderr, "attach: ended early (%s, code %d, %zu bytes)\n", c->closeReason().c_str(), c->closeCode(),
                   total);
      std::exit(1);
    }
    if (!m->binary) continue;
    total += m->data.size();
    window += m->data;
    done = window.find(kEnd) != std::string::npos;
    if (window.size() > kEnd.size()) window.erase(0, window.size() - kEnd.size());
  }
  double ms = msSince(t0);
  std::printf("attach WebSocket     %8.0f ms  %7.1f MB/s  (%zu bytes)\n", ms, total / 1e6 / (ms / 1e3), total);
  c->close();
  return ms;
}

// The session alone: its own subscriber queue drained in-process, no
// WebSocket. Separates the console read and emulator cost from the socket's.
double viaSessionQueue() {
  Host host;
  auto s = host.bash(120, 30);
  auto a = s->AttachWithMeta(0, 0, false);
  std::string seen;
  s->Write("echo READY-$((2*3))\r");
  for (;;) {
    auto c = a.queue->take(std::chrono::seconds(30));
    if (!c) std::exit(1);
    seen += **c;
    if (seen.find("READY-6") != std::string::npos) break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  while (a.queue->tryTake()) {}
  auto t0 = Clock::now();
  s->Write(producer() + "; " + endCmd() + "\r");
  size_t total = 0;
  std::string window;
  for (;;) {
    auto c = a.queue->take(std::chrono::seconds(60));
    if (!c) {
      // A queue taken in-process is bounded like any other: a taker that
      // loses the processor long enough is dropped as lagging.
      std::printf("session queue only   dropped as lagging after %zu bytes (no WebSocket)\n", total);
      s->Detach(a.queue);
      return -1;
    }
    total += (*c)->size();
    window += **c;
    if (window.find(kEnd) != std::string::npos) break;
    if (window.size() > kEnd.size()) window.erase(0, window.size() - kEnd.size());
  }
  double ms = msSince(t0);
  std::printf("session queue only   %8.0f ms  %7.1f MB/s  (no WebSocket)\n", ms, total / 1e6 / (ms / 1e3));
  s->Detach(a.queue);
  return ms;
}

double viaTmux() {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) {
    std::printf("tmux                 not installed\n");
    return 0;
  }
  std::string sock = util::sprintf("attach-bench-%d", int(::getpid()));
  std::string cmd = producer() + "; " + endCmd() + "; tmux -L " + sock + " wait-for -S bench-done";
  auto t0 = Clock::now();
  std::string start = "tmux -L " + sock + " -f /dev/null new-session -d -x 120 -y 30 " + "\"" + cmd + "\"";
  if (std::system(start.c_str()) != 0) {
    std::printf("tmux                 failed to start\n");
    return 0;
  }
  std::system(("tmux -L " + sock + " wait-for bench-done").c_str());
  double ms = msSince(t0);
  std::system(("tmux -L " + sock + " kill-server >/dev/null 2>&1").c_str());
  std::printf("tmux (detached)      %8.0f ms  %7.1f MB/s\n", ms, kBytes / 1e6 / (ms / 1e3));
  return ms;
}

// A peer server with the same client; 0 when not available.
double viaPeer(PeerServer& peer, const char* row) {
  if (!peer.available()) {
    std::printf("%-20s not available\n", row);
    return 0;
  }
  auto t0 = Clock::now();
  auto c = peer.dial();
  size_t total = 0;
  std::string window;
  for (;;) {
    auto m = c->read(std::chrono::seconds(60));
    if (!m) {
      std::fprintf(stderr, "%s: ended early (%s, code %d, %zu bytes)\n", row, c->closeReason().c_str(), c->closeCode(),
                   total);
      return 0;
    }
    if (!m->binary) continue;
    total += m->data.size();
    window += m->data;
    if (window.find(kEnd) != std::string::npos) break;
    if (window.size() > kEnd.size()) window.erase(0, window.size() - kEnd.size());
  }
  double ms = msSince(t0);
  c->close();
  std::printf("%-20s %8.0f ms  %7.1f MB/s  (%zu bytes)\n", row, ms, total / 1e6 / (ms / 1e3), total);
  return ms;
}

// The naive python bridge (python3 with websockets) and the one-thread relay.
double viaBridge() {
  NaiveBridge bridge(producer() + "; " + endCmd() + "; sleep 60");
  return viaPeer(bridge, "naive bridge (ws)");
}
double viaRelay() {
  MinRelay relay(producer() + "; " + endCmd() + "; sleep 60");
  return viaPeer(relay, "one-thread relay");
}

// The median of the rounds that produced a figure (0 when none did).
double median(std::vector<double> v) {
  std::erase_if(v, [](double x) { return x <= 0; });
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  privateState();
  // The pty's own pace moves from run to run by a third or more (the
  // program's writes into the pty cost the kernel more or less depending on
  // what else the machine does), so the rows are taken in interleaved
  // rounds and compared by their medians.
  const int rounds =
      std::max(1, std::atoi(std::getenv("ATTACH_BENCH_ROUNDS") ? std::getenv("ATTACH_BENCH_ROUNDS") : "5"));
  std::printf("64 MB of log lines through a 120x30 terminal, %d interleaved rounds\n", rounds);
  // "attach": only the bare pty, attach and bridge rows, for quick turns;
  // "ours": only the attach row, once (to profile).
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "ours") {
    viaAttach();
    return 0;
  }
  const bool full = mode != "attach";
  std::vector<double> floor, ours, tmux, bridge, queue, relay;
  for (int r = 0; r < rounds; ++r) {
    floor.push_back(viaBarePty());
    ours.push_back(viaAttach());
    bridge.push_back(viaBridge());
    relay.push_back(viaRelay());
    if (!full) continue;
    tmux.push_back(viaTmux());
    queue.push_back(viaSessionQueue());
  }
  const double f = median(floor), o = median(ours), b = median(bridge), t = median(tmux), q = median(queue),
               rl = median(relay);
  std::printf("medians: bare pty %.0f ms, attach %.0f ms, naive bridge %.0f ms, one-thread relay %.0f ms", f, o, b, rl);
  if (full) std::printf(", tmux %.0f ms, session queue %.0f ms", t, q);
  std::printf("\n");
  std::printf("attach / bare pty throughput: %.2f (aim >= 0.5)\n", f / o);
  if (t > 0) std::printf("attach vs tmux: %.2fx as fast (aim > 1)\n", t / o);
  if (rl > 0) std::printf("attach time : relay time %.2f, bare pty time : relay time %.2f\n", o / rl, f / rl);
  if (b > 0) {
    std::printf("attach time : naive bridge time %.2f (aim <= 0.8)\n", o / b);
    // No reader of the pty can beat its bare read loop: this is the floor
    // of the row above on this machine.
    std::printf("bare pty time : naive bridge time %.2f (the floor of the row above)\n", f / b);
    // The pty's pace swings from round to round with what the rest of the
    // host does: the least disturbed round of each row, for comparison.
    const double fb = *std::min_element(floor.begin(), floor.end()), ob = *std::min_element(ours.begin(), ours.end()),
                 bb = *std::min_element(bridge.begin(), bridge.end());
    std::printf(
        "best rounds: bare pty %.0f ms, attach %.0f ms, naive bridge %.0f ms; attach : bridge %.2f, floor %.2f\n", fb,
        ob, bb, ob / bb, fb / bb);
  }
  std::printf("load average %s\n", loadAverage().c_str());
  return 0;
}
