// The fabric store with 10k and 100k tasks already stored (and evidence
// records of up to 512 KiB): how long it takes to load, what it holds in
// memory against the file's size, and the latency of a task submission.
//
// Peers measured in the same run: for loading, the same file read into a
// JSON tree (nlohmann), the way a whole-tree store reads it; for a
// submission, the old way of writing one, an atomic write (fsync and rename)
// of the whole store file. A submission appends one flushed journal line;
// the store file is rewritten in the background (its time is printed too).
//
// Goals at 100k tasks: a load under 0.5 s, the store's resident memory at
// most twice the file's size, a submit p50 under 0.5 ms (the journal's
// fdatasync is most of it, so the disk sets the floor).
// Usage: bench_fabric_submit [submits per size, default 200]
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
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

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const int peerRounds = 5;
  std::string base = (std::filesystem::temp_directory_path() / "bench-fabric-XXXXXX").string();
  if (!::mkdtemp(base.data())) return 1;
  std::printf("load average at start: %s\n", loadAverage().c_str());
  std::printf("%-6s %8s %8s %8s %8s %8s %6s %8s %8s %6s %9s %9s %9s %8s %8s %7s %10s\n", "tasks", "file_MB", "load",
              "load_cpu", "tree_ld", "tree_cpu", "ratio", "mem_MB", "tree_MB", "x_file", "submit50", "submit99",
              "sub_cpu50", "old_p50", "old_p99", "ratio50", "compaction");
  for (size_t n : {10000u, 100000u}) {
    std::string path = base + "/fabric_" + std::to_string(n) + ".json";
    writeStoreFile(path, n);
    double fileMB = (double)std::filesystem::file_size(path) / 1e6;

    // The peer: the whole file as a JSON tree.
    double treeMs, treeCpu, treeMB;
    {
      double before = rssMB();
      auto t0 = Clock::now();
      double c0 = cpuMs();
      auto bytes = util::readFile(path, size_t(1) << 31);
      auto tree = nlohmann::json::parse(*bytes);
      treeCpu = cpuMs() - c0;
      treeMs = ms(Clock::now() - t0);
      bytes = std::string();
      treeMB = rssMB() - before;
      if (tree["tasks"].size() != n) return 1;
    }

    double before = rssMB();
    auto l0 = Clock::now();
    double c0 = cpuMs();
    auto store = fabric::loadFabricStore(path);
    double loadCpu = cpuMs() - c0;
    double loadMs = ms(Clock::now() - l0);
    double storeMB = rssMB() - before;
    if (store->tasksForApp("app.n3").size() != n / 10) {
      std::fprintf(stderr, "store did not load %zu tasks\n", n);
      return 1;
    }

    const std::string payload = R"({"harness_id":"h","task":"benchmark task"})";
    if (!store->createTask("app.n1", "warm-up-key", "harness.run", "", payload)) return 1;
    std::vector<double> submit, submitCpu, floor;
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      double u0 = cpuMs(CLOCK_THREAD_CPUTIME_ID);
      auto r = store->createTask("app.n1", "bench-key-" + std::to_string(i), "harness.run", "", payload);
      submitCpu.push_back(cpuMs(CLOCK_THREAD_CPUTIME_ID) - u0);
      submit.push_back(ms(Clock::now() - t0));
      if (!r) {
        std::fprintf(stderr, "submit: %s\n", r.error().c_str());
        return 1;
      }
    }
    auto k0 = Clock::now();
    if (auto c = store->compactNow(); !c) {
      std::fprintf(stderr, "compaction: %s\n", c.error().c_str());
      return 1;
    }
    double compaction = ms(Clock::now() - k0);
    store.reset();
    std::string bytes = *util::readFile(path, size_t(1) << 31);
    std::string floorPath = base + "/floor.json";
    for (int i = 0; i < peerRounds; ++i) {
      auto t0 = Clock::now();
      if (!util::writeFileAtomic(floorPath, bytes, 0600)) return 1;
      floor.push_back(ms(Clock::now() - t0));
    }
    double s50 = pct(submit, 50), s99 = pct(submit, 99), f50 = pct(floor, 50), f99 = pct(floor, 99);
    std::printf(
        "%-6zu %8.1f %6.0fms %6.0fms %6.0fms %6.0fms %6.3f %8.1f %8.1f %6.2f %7.3fms %7.3fms %7.3fms %6.2fms %6.2fms "
        "%7.4f %8.1fms\n",
        n, fileMB, loadMs, loadCpu, treeMs, treeCpu, loadCpu / treeCpu, storeMB, treeMB, storeMB / fileMB, s50, s99,
        pct(submitCpu, 50), f50, f99, s50 / f50, compaction);
    std::filesystem::remove(path);
    std::filesystem::remove(floorPath);
  }
  std::printf("load average at end: %s\n", loadAverage().c_str());
  std::printf(
      "columns: load, load_cpu = the store's load (wall, processor time); tree_ld, tree_cpu = the peer's read and\n"
      "parse of the same file; ratio = load_cpu/tree_cpu; mem_MB = resident memory the loaded store holds,\n"
      "tree_MB = the peer's tree, x_file = mem_MB/file_MB; submit50/99 against old_p50/99 (the whole-file write),\n"
      "sub_cpu50 = a submission's own processor time (the rest is the journal's fdatasync)\n");
  std::filesystem::remove_all(base);
  return 0;
}
