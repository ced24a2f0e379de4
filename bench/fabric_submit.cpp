// Task submission latency of the fabric store with 10k and 100k tasks
// already stored (and evidence records of up to 512 KiB), beside the peer:
// the old way, one atomic write (fsync and rename) of the whole store file
// per submission. A submission now appends one flushed journal line; the
// store file is rewritten in the background (its time is printed too).
//
// Prints, per size: the file size, submit p50/p99, old-way p50/p99, their
// ratios, and one compaction. The goal is a submit p50 under 5 ms at both
// sizes. Usage: bench_fabric_submit [submits per size, default 200]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fabric/fabric_store.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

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

// Resident memory of this process now.
double rssMB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return (double)resident * (double)::sysconf(_SC_PAGESIZE) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const int peerRounds = 5;
  std::string base = (std::filesystem::temp_directory_path() / "bench-fabric-XXXXXX").string();
  if (!::mkdtemp(base.data())) return 1;
  std::printf("%-6s %8s %11s %11s %10s %10s %8s %8s %11s %9s %7s\n", "tasks", "file_MB", "submit_p50", "submit_p99",
              "old_p50", "old_p99", "ratio50", "ratio99", "compaction", "load", "rss_MB");
  for (size_t n : {10000u, 100000u}) {
    std::string path = base + "/fabric_" + std::to_string(n) + ".json";
    writeStoreFile(path, n);
    auto l0 = Clock::now();
    auto store = fabric::loadFabricStore(path);
    double loadMs = ms(Clock::now() - l0);
    if (store->snapshotForTest().Tasks.size() != n) {
      std::fprintf(stderr, "store did not load %zu tasks\n", n);
      return 1;
    }
    const std::string payload = R"({"harness_id":"h","task":"benchmark task"})";
    // The first write encodes every record once; later ones reuse that.
    if (!store->createTask("app.n1", "warm-up-key", "harness.run", "", payload)) return 1;
    std::vector<double> submit, floor;
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      auto r = store->createTask("app.n1", "bench-key-" + std::to_string(i), "harness.run", "", payload);
      submit.push_back(ms(Clock::now() - t0));
      if (!r) {
        std::fprintf(stderr, "submit: %s\n", r.error().c_str());
        return 1;
      }
    }
    auto c0 = Clock::now();
    if (auto c = store->compactNow(); !c) {
      std::fprintf(stderr, "compaction: %s\n", c.error().c_str());
      return 1;
    }
    double compaction = ms(Clock::now() - c0);
    std::string bytes = *util::readFile(path, size_t(1) << 31);
    std::string floorPath = base + "/floor.json";
    for (int i = 0; i < peerRounds; ++i) {
      auto t0 = Clock::now();
      if (!util::writeFileAtomic(floorPath, bytes, 0600)) return 1;
      floor.push_back(ms(Clock::now() - t0));
    }
    double s50 = pct(submit, 50), s99 = pct(submit, 99), f50 = pct(floor, 50), f99 = pct(floor, 99);
    std::printf("%-6zu %8.1f %9.2fms %9.2fms %8.2fms %8.2fms %8.3f %8.3f %9.1fms %7.0fms %7.0f\n", n,
                (double)bytes.size() / 1e6, s50, s99, f50, f99, s50 / f50, s99 / f99, compaction, loadMs, rssMB());
    store.reset();
    std::filesystem::remove(path);
    std::filesystem::remove(floorPath);
  }
  std::filesystem::remove_all(base);
  return 0;
}
