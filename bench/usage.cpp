// The usage engine beside a peer reader of the same transcripts.
//
// Generates real-shaped transcript trees (bench/usage_fixture.hpp) and
// measures, against `ccusage daily --json --offline --timezone UTC` in the
// same run, with the page cache warm for both:
//   cold        a rebuild with no cache files (about 1 GB in 1,000 files by
//               default), on 2 cores and on all cores, with peak memory, ours
//               and the peer's runs in turns (best of each, then medians);
//   warm        a rebuild with nothing changed over 2,000 files;
//   incremental 1 MB appended to each of 20 files: resumed scans only.
// Then prints our per-day, per-model token totals beside the peer's, and the
// usage document built from the warm cache beside the floor of serialising
// that cache alone, with the p99 of 64 concurrent GET "/api/usage".
//
// Sizes (environment): USAGE_BENCH_COLD_MB (1024), USAGE_BENCH_COLD_FILES
// (1000), USAGE_BENCH_WARM_FILES (2000), USAGE_BENCH_WARM_KB (48),
// USAGE_BENCH_APPEND_FILES (20), USAGE_BENCH_APPEND_KB (1024),
// USAGE_BENCH_RUNS (3). USAGE_BENCH_DIR holds the trees (a fresh folder in
// /tmp by default, removed at the end). The peer: CCUSAGE_BIN, else "ccusage"
// on PATH, else an npm install into the build folder.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <simdjson.h>
#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "net/server.hpp"
#include "usage/pricing.hpp"
#include "usage/scanner.hpp"
#include "usage/usage_cache.hpp"
#include "usage/usage_doc.hpp"
#include "usage_fixture.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/process_run.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// An unset or empty variable gives `def`. Otherwise the leading decimal digits count: "48" gives
// 48, and text that starts with no number gives 0.
size_t envSize(const char* name, size_t def) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : def;
}

// The result of one timed run. A default Run has ok == false, which also stands for "not run":
// peer() returns one when there is no binary, and line() then prints our figures alone. maxRssKB
// stays 0 for work measured inside this process.
struct Run {
  bool ok = false;
  double secs = 0;
  long maxRssKB = 0;
  std::string out;
};

// Runs argv as a child (no shell) pinned to the first `cores` CPUs (0: all),
// with `envAdd` added to our environment; standard output is captured.
Run runChild(const std::vector<std::string>& argv, const std::vector<std::string>& envAdd, int cores) {
  Run r;
  char tmpl[] = "/tmp/usage-bench-out-XXXXXX";
  // Output goes to a file whose name is removed at once: the descriptor keeps it alive until
  // closed. Unlike a pipe it cannot fill up and block the child, so the parent can wait for the
  // exit first and read afterwards.
  int outFd = ::mkstemp(tmpl);
  if (outFd < 0) return r;
  ::unlink(tmpl);
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Set between fork and exec, the CPU mask carries over into the new program and leaves the
    // parent's own untouched. With cores == 2 the child may run on CPUs 0 and 1.
    if (cores > 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int c = 0; c < cores; ++c) CPU_SET(c, &set);
      ::sched_setaffinity(0, sizeof set, &set);
    }
    // putenv keeps the pointer instead of copying the text, so the strings must stay in place
    // until exec; envAdd outlives that. A variable of the same name that we already have is
    // replaced in the child only.
    for (const auto& kv : envAdd) ::putenv(const_cast<char*>(kv.c_str()));
    ::dup2(outFd, 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage ru {};
  // wait4 rather than waitpid, because it also returns this one child's resource usage; on Linux
  // ru_maxrss is in kilobytes. The time taken below spans fork, exec and the whole run.
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) < 0) return r;
  r.secs = since(t0);
  r.maxRssKB = ru.ru_maxrss;
  // A program that could not be executed leaves through _exit(127), so it fails here just as a
  // crash or a non-zero exit does.
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  ::lseek(outFd, 0, SEEK_SET);
  // The child's standard output was a duplicate of outFd and shared its file offset, which was
  // left at the end of what it wrote. Without the rewind above this loop would read nothing.
  char buf[65536];
  for (ssize_t n; (n = ::read(outFd, buf, sizeof buf)) > 0;) r.out.append(buf, (size_t)n);
  ::close(outFd);
  return r;
}

// The fastest of some runs, with the highest peak of them all; a failed
// run fails the lot.
Run bestOf(const std::vector<Run>& all) {
  // b.ok doubles as the "nothing taken yet" mark, so an empty list returns a failed Run. Time and
  // peak may come from different runs: 3.0 s with 100 KB, then 2.0 s with 80 KB, gives 2.0 s with
  // 100 KB. The output kept is that of the fastest run.
  Run b;
  for (const Run& r : all) {
    if (!r.ok) return r;
    if (!b.ok || r.secs < b.secs) {
      long rss = std::max(b.maxRssKB, r.maxRssKB);
      b = r;
      b.maxRssKB = rss;
    } else {
      b.maxRssKB = std::max(b.maxRssKB, r.maxRssKB);
    }
  }
  return b;
}

// The best of `runs` runs (each after the previous one finished).
Run best(int runs, const std::function<Run()>& f) {
  std::vector<Run> all;
  for (int i = 0; i < runs; ++i) {
    all.push_back(f());
    // No further runs after a failure; bestOf returns that failed run as the result.
    if (!all.back().ok) break;
  }
  return bestOf(all);
}

// Sorts its own copy. An even count takes the upper of the two middle runs: four runs give index
// 2. An empty list gives 0.
double medianSecs(std::vector<Run> all) {
  std::sort(all.begin(), all.end(), [](const Run& a, const Run& b) { return a.secs < b.secs; });
  return all.empty() ? 0 : all[all.size() / 2].secs;
}

std::string loadAverage() {
  double l[3];
  if (::getloadavg(l, 3) != 3) return "unknown";
  return util::sprintf("%.2f %.2f %.2f", l[0], l[1], l[2]);
}

// Reads each regular file under `dir` to its end and drops the data; what counts is that the
// kernel now has the pages in memory, so later timings measure parsing and not the disk. A file
// that cannot be opened is passed over.
void warmPageCache(const std::string& dir) {
  std::vector<char> buf(1 << 20);
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    if (FILE* f = std::fopen(e.path().c_str(), "rb")) {
      while (std::fread(buf.data(), 1, buf.size(), f) > 0) {}
      std::fclose(f);
    }
  }
}

// Returns the path of the peer's binary, or "" when there is none, which peer() and main() take as
// "print our figures only". The first match wins: the environment variable if not empty, then each
// non-empty PATH entry with an executable ccusage, then the copy in the build folder.
std::string findPeer() {
  if (const char* p = std::getenv("CCUSAGE_BIN"); p && *p) return p;
  if (const char* path = std::getenv("PATH"))
    for (const auto& dir : util::split(path, ":"))
      if (!dir.empty() && ::access((dir + "/ccusage").c_str(), X_OK) == 0) return dir + "/ccusage";
  const std::string prefix = std::string(AGENT_SOURCE_DIR) + "/build/ccusage-peer";
  const std::string native = prefix + "/node_modules/@ccusage/ccusage-linux-x64/bin/ccusage";
  // A copy installed by an earlier run is used again, so npm runs only when the native binary is
  // absent.
  if (!util::fileExists(native)) {
    // The newest release whose native linux-x64 package is published.
    std::fprintf(stderr, "installing the peer with npm into %s ...\n", prefix.c_str());
    util::ProcessOptions o;
    o.argv = {"npm", "install", "--no-audit", "--no-fund", "--prefix", prefix, "ccusage@20.0.24"};
    o.timeout = std::chrono::minutes(5);
    auto r = util::runProcess(o);
    if (!r.ok()) {
      std::fprintf(stderr, "npm install failed: %s%s\n", r.startError.c_str(), r.err.c_str());
      return "";
    }
  }
  // npm can succeed without having put the platform's native package in place, so its exit status
  // alone does not settle it.
  if (!util::fileExists(native)) return "";
  ::chmod(native.c_str(), 0755);
  return native;
}

// Starts this same program again with --child-rebuild, so that one rebuild has a process, a CPU
// mask and a peak memory figure of its own. The counter gives each call a new state folder, which
// is what keeps every one of these runs cold.
Run ours(const std::string& self, const std::string& home, const std::string& stateRoot, int cores) {
  static int n = 0;
  std::string state = stateRoot + "/state-" + std::to_string(n++);  // no cache files yet
  return runChild({self, "--child-rebuild"}, {"QUORVEL_BETA_USAGE_ROOTS=" + home, "XDG_STATE_HOME=" + state}, cores);
}

Run peer(const std::string& bin, const std::string& home, int cores) {
  if (bin.empty()) return {};
  return runChild({bin, "daily", "--json", "--offline", "--timezone", "UTC"},
                  {"HOME=" + home, "CLAUDE_CONFIG_DIR=" + home + "/.claude"}, cores);
}

// Prints one row of the comparison. The last figure is the peer's time over ours, so above 1 means
// we are faster: 6 s against 2 s prints 3.00x. Without a successful run of ours there is no row to
// compare, and the peer is left out.
void line(const char* what, const Run& o, const Run& p) {
  if (!o.ok) {
    std::printf("%-28s ours failed\n", what);
    return;
  }
  // In-process runs (warm, incremental) have no peak of their own.
  std::string peak = o.maxRssKB ? util::sprintf("peak %7.1f MB", o.maxRssKB / 1024.0) : "(in-process)   ";
  if (!p.ok) {
    std::printf("%-28s ours %8.3f s  %s   peer: not run\n", what, o.secs, peak.c_str());
    return;
  }
  std::printf("%-28s ours %8.3f s  %s | ccusage %8.3f s  peak %7.1f MB | ccusage/ours %6.2fx\n", what, o.secs,
              peak.c_str(), p.secs, p.maxRssKB / 1024.0, p.secs / o.secs);
}

using DayModel = std::pair<std::string, std::string>;
// Token counts of one day and model: input, output, cache write and cache read. The defaulted
// comparison looks at all four, so a row counts as equal only if each kind matches exactly.
struct Four {
  int64_t in = 0, out = 0, cw = 0, cr = 0;
  bool operator==(const Four&) const = default;
};

// Adds up the per-file aggregates of the in-process cache by day and model, and fills `cost` under
// the same keys. Call it after rebuildUsage(), since the cache pointer is dereferenced unchecked;
// the state's mutex is held for the whole walk.
std::map<DayModel, Four> ourClaudeTotals(std::map<DayModel, double>& cost) {
  std::map<DayModel, Four> m;
  const usage::pricingTable prices = usage::loadPricing(usage::defaultPricingJSON());
  std::lock_guard lk(usage::usageState().mu);
  for (const auto& [path, a] : *usage::usageState().cache) {
    if (a->Provider != "claude") continue;
    for (const auto& [day, models] : a->Daily)
      for (const auto& [model, t] : models) {
        // Added, not assigned: one day and model can occur in many transcripts, and each brings
        // its own share.
        cost[{day, model}] += prices.computeCost("claude", model, t, false).usd;
        Four& f = m[{day, model}];
        f.in += t.Input;
        f.out += t.Output;
        f.cw += t.CacheWrite;
        f.cr += t.CacheRead;
      }
  }
  return m;
}

// Reads the peer's JSON into the same keys as ourClaudeTotals, so the two maps can be compared row
// by row. Parsing is told not to throw: broken text gives a discarded value, which is no object,
// and the result is an empty map.
std::map<DayModel, Four> peerTotals(const std::string& out, std::map<DayModel, double>& cost) {
  std::map<DayModel, Four> m;
  json doc = json::parse(out, nullptr, false);
  if (!doc.is_object() || !doc.contains("daily")) return m;
  for (const auto& d : doc["daily"]) {
    // The day is taken from "date", or from "period" where that is absent; a day without a model
    // breakdown adds no rows.
    std::string day = d.value("date", d.value("period", ""));
    if (!d.contains("modelBreakdowns")) continue;
    for (const auto& b : d["modelBreakdowns"]) {
      cost[{day, b.value("modelName", "")}] += b.value("cost", 0.0);
      Four& f = m[{day, b.value("modelName", "")}];
      // The default's type decides the type that value() returns, so the cast keeps counts in 64
      // bits; a plain 0 would make them int.
      f.in += b.value("inputTokens", (int64_t)0);
      f.out += b.value("outputTokens", (int64_t)0);
      f.cw += b.value("cacheCreationTokens", (int64_t)0);
      f.cr += b.value("cacheReadTokens", (int64_t)0);
    }
  }
  return m;
}

// The child side of ours(): one rebuild in a new process, configured by the environment the parent
// passed. Finding no files exits with 1, so a wrong root shows up as a failed run and not as a
// very fast one.
int childRebuild() {
  auto t0 = Clock::now();
  usage::rebuildUsage();
  size_t n = 0;
  {
    std::lock_guard lk(usage::usageState().mu);
    n = usage::usageState().cache ? usage::usageState().cache->size() : 0;
  }
  std::printf("files=%zu secs=%.4f\n", n, since(t0));
  return n ? 0 : 1;
}

// Times f() `runs` times in this process and returns the middle time. runs must be at least 1, as
// the vector is indexed without an empty check.
double medianOf(int runs, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    t.push_back(since(t0));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// The usage document from the warm cache beside the floor of serialising that
// cache alone, and 64 clients asking for it at once over loopback HTTP.
void documentFigures(size_t files) {
  // Only the pointer is copied under the lock; the shared ownership keeps this map alive while it
  // is encoded below without holding the mutex.
  std::shared_ptr<const usage::AggMap> cache;
  {
    std::lock_guard lk(usage::usageState().mu);
    cache = usage::usageState().cache;
  }
  size_t bytes = 0;
  // Both lambdas store the size of what they built, for the printed KB figures; each of the five
  // passes builds the whole text again.
  double floor = medianOf(5, [&] { bytes = usage::encodeUsageCache(*cache).size(); });
  size_t docBytes = 0;
  double doc = medianOf(5, [&] { docBytes = usage::scanUsage(30, "").dump().size(); });
  std::printf(
      "usage document from %zu cached transcripts: %.2f ms (%.0f KB) | serialising the cache alone %.2f ms "
      "(%.0f KB) | document/floor %.2fx\n",
      files, doc * 1000, docBytes / 1024.0, floor * 1000, bytes / 1024.0, doc / floor);

  auto server =
      net::Server::start("127.0.0.1:0", [](net::ResponseWriter& w, net::Request& r) { usage::handleUsage(w, r); });
  if (!server) {
    std::printf("  concurrent GET: server failed: %s\n", server.error().c_str());
    return;
  }
  const std::string url = "http://" + (*server)->addr() + "/api/usage";
  constexpr int kClients = 64, kEach = 4;
  // One slot per request, allocated up front, so the threads need no lock: client 3's request 2
  // writes slot 3 * 4 + 2 = 14 and no other thread touches it. The failure count is shared and
  // therefore atomic.
  std::vector<double> lat(kClients * kEach, 0);
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        auto t0 = Clock::now();
        auto res = net::httpGet(url, std::chrono::seconds(120));
        lat[c * kEach + i] = since(t0);
        if (!res || res->status != 200) ++failures;
      }
    });
  for (auto& t : clients) t.join();
  (*server)->stop();
  // With 64 * 4 = 256 samples, p50 is index 128 and p99 is index 256 * 99 / 100 = 253. Failed
  // requests keep their times in the list.
  std::sort(lat.begin(), lat.end());
  std::printf("  %d concurrent GET /api/usage x %d: p50 %.1f ms, p99 %.1f ms, failures %d\n", kClients, kEach,
              lat[lat.size() / 2] * 1000, lat[lat.size() * 99 / 100] * 1000, failures.load());
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before anything else: a child started by ours() would otherwise run the whole
  // benchmark again, and start children in turn.
  if (argc > 1 && std::string(argv[1]) == "--child-rebuild") return childRebuild();
  const std::string self = util::executablePath();
  const size_t coldMB = envSize("USAGE_BENCH_COLD_MB", 1024), coldFiles = envSize("USAGE_BENCH_COLD_FILES", 1000);
  const size_t warmFiles = envSize("USAGE_BENCH_WARM_FILES", 2000), warmKB = envSize("USAGE_BENCH_WARM_KB", 48);
  const size_t appendFiles = envSize("USAGE_BENCH_APPEND_FILES", 20), appendKB = envSize("USAGE_BENCH_APPEND_KB", 1024);
  const int runs = (int)envSize("USAGE_BENCH_RUNS", 3);
  // sysconf returns -1 when it cannot tell, which the lower bound turns into one core.
  const int allCores = (int)std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));

  std::string root;
  if (const char* d = std::getenv("USAGE_BENCH_DIR"); d && *d) {
    root = d;
    fs::create_directories(root);
  } else {
    char tmpl[] = "/tmp/usage-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  // The structural pass runs the kernel simdjson picks for this processor;
  // the On-Demand walk over its index is compiled for the built-in one.
  std::printf("simdjson kernel at run time: %s; built in for On-Demand: %s\n",
              std::string(simdjson::get_active_implementation()->name()).c_str(),
              std::string(simdjson::builtin_implementation()->name()).c_str());
  const std::string peerBin = findPeer();
  if (peerBin.empty()) std::printf("peer: ccusage could not be installed or found; printing our figures only\n");
  else std::printf("peer: %s\n", peerBin.c_str());

  // --- cold -------------------------------------------------------------
  const std::string coldHome = root + "/cold-home";
  auto t0 = Clock::now();
  // The shift turns megabytes into bytes: 1024 << 20 is 1,073,741,824, spread over coldFiles
  // files.
  usagebench::Tree cold = usagebench::generateTree(coldHome, coldFiles, coldMB << 20, 1);
  std::printf("cold tree: %zu files, %.1f MB (generated in %.1f s)\n", coldFiles, cold.bytes / 1048576.0, since(t0));
  warmPageCache(coldHome);
  peer(peerBin, coldHome, 0);  // first touch for the peer too
  // Ours and the peer in turns, as many runs each, so that both meet the
  // same load on a shared machine: the best of each, then the medians.
  for (int cores : {2, allCores}) {
    std::vector<Run> o, p;
    for (int i = 0; i < runs; ++i) {
      o.push_back(ours(self, coldHome, root, cores));
      if (!peerBin.empty()) p.push_back(peer(peerBin, coldHome, cores));
    }
    std::string what = "cold, " + std::to_string(cores) + " cores";
    // A failed run on either side makes its best a failed Run, and the medians below are then
    // skipped, since they would include that run.
    const Run bo = bestOf(o), bp = peerBin.empty() ? Run{} : bestOf(p);
    line(what.c_str(), bo, bp);
    if (bo.ok && bp.ok)
      std::printf("  in turns, medians: ours %.3f s | ccusage %.3f s | ccusage/ours %.2fx | load average %s\n",
                  medianSecs(o), medianSecs(p), medianSecs(p) / medianSecs(o), loadAverage().c_str());
  }

  // Totals per UTC day and model beside the peer's.
  {
    // From here the engine runs inside this process, so the root and state folder that ours()
    // hands to a child are set in our own environment. The reset comes before the rebuild so that
    // the totals come from this tree alone.
    env::ScopedOverride r("QUORVEL_BETA_USAGE_ROOTS", coldHome);
    env::ScopedOverride x("XDG_STATE_HOME", root + "/state-totals");
    usage::resetUsageStateForTest();
    usage::rebuildUsage();
    std::map<DayModel, double> myCost, theirCost;
    auto mine = ourClaudeTotals(myCost);
    Run p = peer(peerBin, coldHome, 0);
    auto theirs = p.ok ? peerTotals(p.out, theirCost) : std::map<DayModel, Four>{};
    size_t equal = 0, rows = 0;
    std::printf("\n%-10s %-18s %12s %10s %12s %13s  %s\n", "day", "model", "input", "output", "cacheWrite", "cacheRead",
                "ccusage");
    for (const auto& [k, f] : mine) {
      ++rows;
      auto it = theirs.find(k);
      // "-" means that the peer did not run, "missing" that it has no row for this day and model.
      // The order matters: the end iterator is ruled out before it->second is read.
      const char* verdict = !p.ok ? "-" : it == theirs.end() ? "missing" : it->second == f ? "equal" : "DIFFERS";
      if (p.ok && it != theirs.end() && it->second == f) ++equal;
      std::printf("%-10s %-18s %12lld %10lld %12lld %13lld  %s\n", k.first.c_str(), k.second.c_str(), (long long)f.in,
                  (long long)f.out, (long long)f.cw, (long long)f.cr, verdict);
    }
    std::map<std::string, size_t> extra;  // model -> days, rows of other harnesses
    for (const auto& [k, f] : theirs)
      if (!mine.count(k)) ++extra[k.second];
    if (p.ok) {
      std::printf("per-day Claude Code totals: %zu of %zu rows equal to ccusage's\n", equal, rows);
      size_t close = 0;
      double ours = 0, peers = 0;
      for (const auto& [k, c] : myCost) {
        double t = theirCost.count(k) ? theirCost[k] : 0;
        ours += c;
        peers += t;
        // Close means within 1% of the peer's figure: $2.00 allows a difference of $0.02. Where
        // the peer has no cost the tiny floor applies, so only a cost of ours that is practically
        // zero still counts.
        if (std::abs(c - t) <= 0.01 * std::max(std::abs(t), 1e-9)) ++close;
      }
      std::printf("per-day Claude Code costs: %zu of %zu rows within 1%% of ccusage's; total $%.2f against $%.2f\n",
                  close, myCost.size(), ours, peers);
      for (const auto& [model, days] : extra)
        std::printf(
            "  ccusage also lists %s on %zu days (other harnesses; counted here in their own token kinds,"
            " not compared)\n",
            model.c_str(), days);
    }
    std::printf(
        "both count a message (message id plus request id) once across all files; the fixture resumes one\n"
        "conversation in 25 by copying it. Rules that differ (this fixture avoids them): ccusage counts lines\n"
        "without a message id, we do not; ccusage buckets by local date unless told UTC, we by the first 10\n"
        "characters of the timestamp as written.\n\n");
  }
  // The cold tree goes before the warm one is written, so the disk need not hold both. Setting
  // USAGE_BENCH_KEEP to any value, even an empty one, keeps the trees.
  if (!std::getenv("USAGE_BENCH_KEEP")) fs::remove_all(coldHome);

  // --- warm and incremental ------------------------------------------------
  const std::string warmHome = root + "/warm-home";
  usagebench::Tree warm = usagebench::generateTree(warmHome, warmFiles, warmFiles * warmKB * 1024, 2);
  std::printf("warm tree: %zu files, %.1f MB\n", warmFiles, warm.bytes / 1048576.0);
  warmPageCache(warmHome);
  {
    env::ScopedOverride r("QUORVEL_BETA_USAGE_ROOTS", warmHome);
    env::ScopedOverride x("XDG_STATE_HOME", root + "/state-warm");
    usage::resetUsageStateForTest();
    // This first rebuild is not timed: it fills the cache that the timed ones below find
    // unchanged.
    usage::rebuildUsage();
    std::vector<double> times;
    // At least five samples, even when USAGE_BENCH_RUNS asks for fewer.
    for (int i = 0; i < std::max(runs, 5); ++i) {
      auto t = Clock::now();
      usage::rebuildUsage();
      times.push_back(since(t));
    }
    std::sort(times.begin(), times.end());
    // A peak of 0 makes line() print "(in-process)" in place of a memory figure.
    Run o{true, times[times.size() / 2], 0, ""};
    peer(peerBin, warmHome, 0);
    // The call above already read the tree once untimed; with the default of 3 runs, two timed
    // ones follow, and never fewer than one.
    Run p = best(std::max(1, runs - 1), [&] { return peer(peerBin, warmHome, 0); });
    line("warm, nothing changed", o, p);
    std::printf("  warm rebuild median %.2f ms over %zu files (target: under 20 ms)\n", o.secs * 1000, warmFiles);

    // Must stay ahead of the append below, while the cache still matches the files on disk.
    documentFigures(warmFiles);

    // Append to the newest transcripts (the ones that keep watermarks).
    std::shared_ptr<const usage::WatermarkMap> before;
    {
      std::lock_guard lk(usage::usageState().mu);
      // Held from before the append, so the check after the timed rebuild can start from the old
      // watermarks and not from those of the grown files.
      before = usage::usageState().watermarks;
    }
    std::vector<size_t> grown;
    // Counts down from the last transcript; testing i before the decrement lets index 0 be used
    // without the unsigned value wrapping into the body. A tree with fewer than appendFiles
    // transcripts gives them all.
    for (size_t i = warm.claude.size(); i-- > 0 && grown.size() < appendFiles;) grown.push_back(i);
    for (size_t i : grown) {
      auto& f = warm.claude[i];
      usagebench::Rng rng(f.seed + 99);
      std::string more;
      usagebench::claudeLines(f, rng, warm.counters[i], appendKB * 1024, more);
      usagebench::appendFile(f.path, more, 1'800'000'000 + (int64_t)i);
    }
    auto t = Clock::now();
    usage::rebuildUsage();
    // The elapsed time is fixed here, so the second parse of each file below does not count
    // towards it.
    Run inc{true, since(t), 0, ""};
    size_t resumed = 0;
    int64_t reread = 0, rereadMax = 0;
    // Parses each grown file once more from its old watermark, to see whether the scan resumed and
    // how much old data that took. Files without a watermark, or whose scan did not resume, are
    // left out of both the count and the mean.
    for (size_t i : grown) {
      const std::string& path = warm.claude[i].path;
      auto w = before->find(path);
      if (w == before->end()) continue;
      struct stat st;
      ::stat(path.c_str(), &st);
      auto res = usage::parseUsageFileIncremental(
          "claude", path, (int64_t)st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec, st.st_size, w->second.get());
      if (!res.resumed) continue;
      ++resumed;
      // Old bytes are the TailN bytes plus those between the saved offset and the old size. With
      // Size 1000, Offset 900 and TailN 64 that is 64 + 100 = 164.
      int64_t old = w->second->TailN + (w->second->Size - w->second->Offset);
      reread += old;
      rereadMax = std::max(rereadMax, old);
    }
    Run pi = best(std::max(1, runs - 1), [&] { return peer(peerBin, warmHome, 0); });
    std::string what = "incremental, " + std::to_string(grown.size()) + " files +" + std::to_string(appendKB) + " KB";
    line(what.c_str(), inc, pi);
    std::printf("  resumed scans: %zu of %zu; old bytes re-read per file: mean %.0f, max %lld\n", resumed, grown.size(),
                resumed ? (double)reread / resumed : 0.0, (long long)rereadMax);
    usage::resetUsageStateForTest();
  }
  if (!std::getenv("USAGE_BENCH_KEEP")) fs::remove_all(root);
  std::printf("load average %s\n", loadAverage().c_str());
  return 0;
}
