// Reconnect cost: bytes on the wire and time to the first frame and to the
// attach frame, for a resume inside the ring and for the repaint snapshot of
// a session with a full 5000-line scrollback.
#include <thread>

#include "../tests/session/session_test_support.hpp"
#include "attach_support.hpp"
#include "util/strings.hpp"

using namespace attach_bench;

namespace {

constexpr int kRounds = 50;

struct Figures {
  double firstMs = 0, attachMs = 0;
  size_t bytes = 0, replay = 0;
  bool resumed = false;
};

Figures reconnect(Host& host, const std::string& query) {
  std::vector<double> first, done;
  Figures f;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    auto c = host.dial(query);
    std::string replay;
    size_t bytes = 0;
    double firstMs = 0;
    json a = readOpening(*c, &replay, &bytes, &firstMs, t0);
    done.push_back(msSince(t0));
    first.push_back(firstMs);
    f.bytes = bytes;
    f.replay = replay.size();
    f.resumed = a.value("resumed", false);
    c->close();
  }
  f.firstMs = percentile(first, 0.5);
  f.attachMs = percentile(done, 0.5);
  return f;
}

void print(const char* name, const Figures& f) {
  std::printf("%-28s resumed=%-5s replay %8zu B  wire %8zu B  first frame %6.2f ms  attach frame %6.2f ms\n", name,
              f.resumed ? "true" : "false", f.replay, f.bytes, f.firstMs, f.attachMs);
}

}  // namespace

int main() {
  privateState();
  Host host;
  // A session whose console output filled the scrollback: 6000 coloured
  // log lines at 120x30, fed as the read loop would.
  auto s = sesstest::bareSession(120, 30, size_t(4) << 20);
  s->ID = "s1";
  host.m->adopt(s);
  for (int i = 0; i < 6000; ++i)
    sesstest::feed(*s, util::sprintf("\x1b[32m%06d\x1b[0m 2026-12-16T09:00:00Z INFO worker[%d] request served "
                                     "path=/api/items/%d status=200\r\n",
                                     i, i % 8, i * 7));
  std::printf("session: %zu scrollback lines, ring %llu bytes\n", s->emulator()->scrollbackLen(),
              (unsigned long long)s->ringSeq());

  // A client that was away while the last 20 lines were printed.
  uint64_t seq = s->ringSeq();
  std::string last20;
  for (int i = 0; i < 20; ++i) last20 += util::sprintf("tail line %d\r\n", i);
  sesstest::feed(*s, last20);
  std::string resumeQ = "id=s1&resumeSeq=" + std::to_string(seq) + "&resumeEpoch=" + std::to_string(s->consoleEpoch());
  Figures resume = reconnect(host, resumeQ);
  Figures snap = reconnect(host, "id=s1");
  std::printf("reconnect, median of %d\n", kRounds);
  print("resume inside the ring", resume);
  print("snapshot (5000 sb lines)", snap);
  std::printf("snapshot / resume: %.1fx the bytes, %.2fx the time to the attach frame\n",
              double(snap.bytes) / double(resume.bytes), snap.attachMs / resume.attachMs);
  return 0;
}
