// The longest wait of a ledger append while the janitor rewrites a 7 MiB
// ledger (half of its lines past their age), against the longest wait of the
// same appends with no rewrite running. Prints both and their ratio; the
// goal is no append waiting more than 20 ms during a rewrite.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ops/janitor.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/ledger.hpp"
#include "util/timefmt.hpp"

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void writeLedger(const std::string& path, util::WallTime now) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string pad(150, 'x');
  size_t bytes = 0, i = 0;
  // 7 MiB: room below the rotation size for the appends of a round, so the
  // file the rewrite copies is not rotated away under it.
  const size_t target = 7u << 20;
  while (bytes < target) {
    auto ts = (i++ % 2) ? now - 100 * 24h : now - 1h;
    std::string line = "{\"ts\":\"" + util::rfc3339(ts) + "\",\"event\":\"close\",\"run_id\":\"r" + std::to_string(i) +
                       "\",\"summary_excerpt\":\"" + pad + "\"}\n";
    out << line;
    bytes += line.size();
  }
}

struct Waits {
  double maxUs = 0;
  size_t n = 0;
};

// Appends as fast as it can until told to stop; the longest single append.
Waits appendLoop(const std::string& path, std::atomic<bool>& stop) {
  Waits w;
  json line = {{"ts", util::rfc3339(util::now())}, {"event", "start"}, {"run_id", "bench"}};
  while (!stop.load()) {
    auto t0 = Clock::now();
    util::appendJSONLSync(path, line);
    double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    w.maxUs = std::max(w.maxUs, us);
    ++w.n;
  }
  return w;
}
}  // namespace

int main() {
  char tmpl[] = "/tmp/bench-janitor-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string path = dir + "/run_ledger.jsonl";
  auto now = util::now();
  std::vector<double> plain, during, rewrite;
  for (int round = 0; round < 5; ++round) {
    writeLedger(path, now);
    std::atomic<bool> stop{false};
    Waits base;
    std::thread a([&] { base = appendLoop(path, stop); });
    std::this_thread::sleep_for(300ms);
    stop = true;
    a.join();
    plain.push_back(base.maxUs);

    writeLedger(path, now);
    stop = false;
    Waits busy;
    std::thread b([&] { busy = appendLoop(path, stop); });
    std::this_thread::sleep_for(20ms);
    auto t0 = Clock::now();
    int dropped = ops::sweepLedgerAge(path, "ts", now, std::chrono::hours(24 * 90));
    rewrite.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(20ms);
    stop = true;
    b.join();
    during.push_back(busy.maxUs);
    if (dropped == 0) std::printf("round %d: nothing dropped?\n", round);
  }
  auto med = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("7 MiB ledger rewrite: %.1f ms; longest append wait during it %.1f ms, plain %.3f ms; ratio %.0fx\n",
              med(rewrite), med(during) / 1000, med(plain) / 1000, med(during) / med(plain));
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
