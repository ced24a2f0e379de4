// The fabric store with 10k and 100k tasks already stored (and evidence
// records of up to 512 KiB): how long it takes to load, what it holds in
// memory against the file's size, and the latency of a task submission.
//
// Peers measured in the same run: for loading, the same file read into a
// JSON tree (nlohmann), the way a whole-tree store reads it, in alternate
// rounds with the store's own load; for a submission, the old way of
// writing one, an atomic write (fsync and rename) of the whole store file,
// and the floor under any durable submission: one line appended and
// flushed with fdatasync in the same folder. A submission appends one
// flushed journal line; the store file is rewritten in the background (its
// time is printed too). Submissions run in the temporary folder (on disk
// here) and again on a tmpfs (/dev/shm), where a flush costs nothing and
// what is left is the code's own time; one submitter, then eight at once.
//
// Goals at 100k tasks: a load under 0.5 s, the store's resident memory at
// most twice the file's size, a submit p50 under 0.5 ms (the journal's
// fdatasync is most of it, so the disk sets the floor).
// Usage: bench_fabric_submit [submits per size, default 200] [load rounds, default 5]
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fabric/fabric_store.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Processor time so far, in milliseconds, of the process (a load reads on
// a few threads) or of this thread alone: on a busy machine it shows the
// work apart from the wait for a processor or the disk.
double cpuMs(clockid_t which = CLOCK_PROCESS_CPUTIME_ID) {
  timespec ts{};
  ::clock_gettime(which, &ts);
  return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

double pct(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, (size_t)(q / 100.0 * (double)v.size()));
  return v[i];
}

std::string jq(const std::string& s) { return "\"" + s + "\""; }

// A store file with `tasks` tasks spread over ten apps and one evidence
// record per thousand tasks, sized evenly up to 512 KiB.
void writeStoreFile(const std::string& path, size_t tasks) {
  std::mt19937 rng(42);
  std::string out = "{\n  \"apps\": {},\n  \"grants\": {},\n  \"tasks\": {";
  char buf[64];
  for (size_t i = 0; i < tasks; ++i) {
    std::snprintf(buf, sizeof buf, "task_%016zu", i);
    std::string id = buf;
    std::string text(80 + rng() % 240, 'a' + (char)(rng() % 26));
    std::snprintf(buf, sizeof buf, "2026-12-%02zuT%02zu:%02zu:%02zuZ", 1 + i % 28, i / 3600 % 24, i / 60 % 60, i % 60);
    std::string at = buf;
    out += i ? ",\n" : "\n";
    out += "    " + jq(id) + ": {\n      \"id\": " + jq(id) + ",\n      \"app_id\": \"app.n" + std::to_string(i % 10) +
           "\",\n      \"type\": \"harness.run\",\n      \"payload\": {\"harness_id\": \"h\", " +
           "\"task\": " + jq(text) + "},\n      \"status\": \"" + (i % 3 ? "done" : "queued") +
           "\",\n      \"idempotency_key\": \"key-" + std::to_string(i) +
           "-xxxx\",\n      \"request_sha256\": " + jq(util::sha256Hex(id)) + ",\n      \"created_at\": " + jq(at) +
           ",\n      \"updated_at\": " + jq(at) + "\n    }";
  }
  out += "\n  },\n  \"evidence\": {";
  size_t evidence = std::max<size_t>(1, tasks / 1000);
  for (size_t i = 0; i < evidence; ++i) {
    std::snprintf(buf, sizeof buf, "ev_%016zu", i);
    std::string id = buf;
    size_t size = (512u << 10) * (i + 1) / evidence - 32;
    std::string payload = "{\"blob\": " + jq(std::string(size, 'e')) + "}";
    out += i ? ",\n" : "\n";
    out += "    " + jq(id) + ": {\n      \"id\": " + jq(id) + ",\n      \"app_id\": \"app.n0\",\n" +
           "      \"kind\": \"log\",\n      \"payload\": " + payload +
           ",\n      \"sha256\": " + jq(util::sha256Hex(payload)) +
           ",\n      \"created_at\": \"2026-12-01T00:00:00Z\"\n    }";
  }
  out += "\n  }\n}";
  std::ofstream(path, std::ios::binary) << out;
}

// Resident memory of this process now, in megabytes; freed heap is handed
// back first so what remains is what is held.
double rssMB() {
  ::malloc_trim(0);
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return (double)resident * (double)::sysconf(_SC_PAGESIZE) / 1e6;
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

double median(std::vector<double> v) { return pct(std::move(v), 50); }

// The floor of a durable append in `dir`: a line written and flushed with
// fdatasync, `n` times; milliseconds each.
std::vector<double> syncFloor(const std::string& dir, int n) {
  std::string path = dir + "/floor.journal";
  std::vector<double> out;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return out;
  std::string line(120, 'x');
  line.back() = '\n';
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (::write(fd, line.data(), line.size()) != (ssize_t)line.size() || ::fdatasync(fd) != 0) break;
    out.push_back(ms(Clock::now() - t0));
  }
  ::close(fd);
  std::filesystem::remove(path);
  return out;
}

struct Submits {
  std::vector<double> one, oneCpu, eight;
};

// `rounds` submissions from one caller, then `rounds` from each of eight
// callers at once; milliseconds each.
bool submit(fabric::fabricStoreT& store, int rounds, Submits& out) {
  const std::string payload = R"({"harness_id":"h","task":"benchmark task"})";
  if (!store.createTask("app.n1", "warm-up-key", "harness.run", "", payload)) return false;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    double u0 = cpuMs(CLOCK_THREAD_CPUTIME_ID);
    auto r = store.createTask("app.n1", "bench-key-" + std::to_string(i), "harness.run", "", payload);
    out.oneCpu.push_back(cpuMs(CLOCK_THREAD_CPUTIME_ID) - u0);
    out.one.push_back(ms(Clock::now() - t0));
    if (!r) {
      std::fprintf(stderr, "submit: %s\n", r.error().c_str());
      return false;
    }
  }
  std::vector<std::vector<double>> each(8);
  std::atomic<bool> failed{false};
  {
    std::vector<std::jthread> callers;
    for (int c = 0; c < 8; ++c)
      callers.emplace_back([&, c] {
        for (int i = 0; i < rounds; ++i) {
          auto t0 = Clock::now();
          auto key = "bench-" + std::to_string(c) + "-key-" + std::to_string(i);
          if (!store.createTask("app.n" + std::to_string(c), key, "harness.run", "", payload)) failed = true;
          each[c].push_back(ms(Clock::now() - t0));
        }
      });
  }
  for (auto& v : each) out.eight.insert(out.eight.end(), v.begin(), v.end());
  return !failed;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  int loadRounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
  const int peerRounds = 5;
  std::string base = (std::filesystem::temp_directory_path() / "bench-fabric-XXXXXX").string();
  if (!::mkdtemp(base.data())) return 1;
  std::string shm = "/dev/shm/bench-fabric-XXXXXX";
  if (!std::filesystem::is_directory("/dev/shm") || !::mkdtemp(shm.data())) shm.clear();
  std::printf("load average at start: %s\n", loadAverage().c_str());

  std::printf("\nloading (%d rounds, store and tree alternating; wall and processor time, median and best)\n",
              loadRounds);
  std::printf("%-6s %8s %9s %9s %9s %9s %9s %9s %7s %8s %8s %6s\n", "tasks", "file_MB", "load50", "load_min",
              "ld_cpu50", "tree50", "tree_min", "tr_cpu50", "ratio", "mem_MB", "tree_MB", "x_file");
  for (size_t n : {10000u, 100000u}) {
    std::string path = base + "/fabric_" + std::to_string(n) + ".json";
    writeStoreFile(path, n);
    double fileMB = (double)std::filesystem::file_size(path) / 1e6;
    std::vector<double> load, loadCpu, tree, treeCpu;
    double storeMB = 0, treeMB = 0;
    for (int r = 0; r < loadRounds; ++r) {
      auto peer = [&] {
        double before = rssMB();
        auto t0 = Clock::now();
        double c0 = cpuMs();
        auto bytes = util::readFile(path, size_t(1) << 31);
        auto doc = nlohmann::json::parse(*bytes);
        treeCpu.push_back(cpuMs() - c0);
        tree.push_back(ms(Clock::now() - t0));
        bytes = std::string();
        if (r == 0) treeMB = rssMB() - before;
        return doc["tasks"].size() == n;
      };
      auto ours = [&] {
        double before = rssMB();
        auto t0 = Clock::now();
        double c0 = cpuMs();
        auto store = fabric::loadFabricStore(path);
        loadCpu.push_back(cpuMs() - c0);
        load.push_back(ms(Clock::now() - t0));
        if (r == 0) storeMB = rssMB() - before;
        return store->tasksForApp("app.n3").size() == n / 10;
      };
      bool ok = r % 2 ? ours() && peer() : peer() && ours();
      if (!ok) {
        std::fprintf(stderr, "a load did not read %zu tasks\n", n);
        return 1;
      }
    }
    std::printf("%-6zu %8.1f %7.0fms %7.0fms %7.0fms %7.0fms %7.0fms %7.0fms %7.3f %8.1f %8.1f %6.2f\n", n, fileMB,
                median(load), *std::min_element(load.begin(), load.end()), median(loadCpu), median(tree),
                *std::min_element(tree.begin(), tree.end()), median(treeCpu), median(load) / median(tree), storeMB,
                treeMB, storeMB / fileMB);
    std::filesystem::remove(path);
  }

  std::printf("\nsubmitting (%d per caller)\n", rounds);
  std::printf("%-6s %-6s %9s %9s %9s %9s %9s %9s %9s %9s %8s %10s\n", "tasks", "folder", "submit50", "submit99",
              "sub_cpu50", "eight50", "eight99", "fsync50", "fsync99", "old_p50", "ratio50", "compaction");
  for (size_t n : {10000u, 100000u}) {
    for (const std::string& dir : {base, shm}) {
      if (dir.empty()) continue;
      std::string path = dir + "/fabric_" + std::to_string(n) + ".json";
      writeStoreFile(path, n);
      std::vector<double> floor = syncFloor(dir, rounds);
      auto store = fabric::loadFabricStore(path);
      Submits got;
      if (!submit(*store, rounds, got)) return 1;
      auto k0 = Clock::now();
      if (auto c = store->compactNow(); !c) {
        std::fprintf(stderr, "compaction: %s\n", c.error().c_str());
        return 1;
      }
      double compaction = ms(Clock::now() - k0);
      store.reset();
      std::string bytes = *util::readFile(path, size_t(1) << 31);
      std::string oldPath = dir + "/old.json";
      std::vector<double> old;
      for (int i = 0; i < peerRounds; ++i) {
        auto t0 = Clock::now();
        if (!util::writeFileAtomic(oldPath, bytes, 0600)) return 1;
        old.push_back(ms(Clock::now() - t0));
      }
      if (floor.empty()) return 1;
      std::printf("%-6zu %-6s %7.3fms %7.3fms %7.3fms %7.3fms %7.3fms %7.3fms %7.3fms %7.2fms %8.4f %8.1fms\n", n,
                  dir == base ? "disk" : "tmpfs", pct(got.one, 50), pct(got.one, 99), pct(got.oneCpu, 50),
                  pct(got.eight, 50), pct(got.eight, 99), pct(floor, 50), pct(floor, 99), pct(old, 50),
                  pct(got.one, 50) / pct(old, 50), compaction);
      for (const auto& p : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(p.path());
    }
  }
  std::printf("load average at end: %s\n", loadAverage().c_str());
  std::printf(
      "columns: load50, load_min, ld_cpu50 = the store's load (wall median and best, processor time); tree50,\n"
      "tree_min, tr_cpu50 = the peer's read and parse of the same file; ratio = load50/tree50; mem_MB = resident\n"
      "memory the loaded store holds, tree_MB = the peer's tree, x_file = mem_MB/file_MB; submit50/99 = one\n"
      "caller, sub_cpu50 = its own processor time; eight50/99 = each of eight callers at once; fsync50/99 = a\n"
      "line appended and flushed alone in that folder; old_p50 = the whole-file write, ratio50 = submit50/old_p50\n");
  std::filesystem::remove_all(base);
  if (!shm.empty()) std::filesystem::remove_all(shm);
  return 0;
}
