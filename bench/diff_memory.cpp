// Memory of concurrent working-tree diffs of a large change.
//
// A repository holds BENCH_DIFF_MIB (default 98) MiB of text in files of
// 1 MiB, every line of which is then changed. BENCH_DIFF_CLIENTS (default 16)
// requests of "/api/diff" run at once; the figure is how far the process's
// peak resident size (VmHWM) rose. The peer, in the same run, is the way the
// route read git before: the whole output of each git run held up to its
// 64 MiB cap, all requests at once. Ours runs first, as the peak only grows.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "files/git_views.hpp"
#include "net/recorder.hpp"
#include "util/env.hpp"
#include "util/process_run.hpp"
#include "util/strings.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int64_t envInt(const char* name, int64_t def) {
  auto v = util::parseInt(env::get(name));
  return v && *v > 0 ? *v : def;
}

// VmHWM of this process in MiB.
double peakMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

bool git(const std::string& dir, std::vector<std::string> args) {
  util::ProcessOptions o;
  o.argv = {"git", "-C", dir};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = std::chrono::minutes(10);
  auto r = util::runProcess(o);
  if (!r.ok()) std::fprintf(stderr, "git %s failed: %s\n", args[0].c_str(), r.err.c_str());
  return r.ok();
}

void writeFiles(const std::string& repo, int64_t mib, const char* word) {
  for (int64_t f = 0; f < mib; ++f) {
    std::ofstream out(repo + "/part-" + std::to_string(f) + ".txt", std::ios::binary);
    std::string line;
    int64_t written = 0;
    for (int64_t i = 0; written < (1 << 20); ++i) {
      line = std::string(word) + " line " + std::to_string(i) + " of file " + std::to_string(f) + "\n";
      out << line;
      written += int64_t(line.size());
    }
  }
}

template <class Fn>
double concurrently(int n, Fn fn) {
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i) ts.emplace_back(fn);
  for (auto& t : ts) t.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  const int64_t mib = envInt("BENCH_DIFF_MIB", 98);
  const int clients = int(envInt("BENCH_DIFF_CLIENTS", 16));
  std::string tmpl = (std::filesystem::temp_directory_path() / "diff-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string repo = tmpl;
  env::ScopedOverride roots("QUORVEL_BETA_DIFF_ROOTS", repo);
  if (!git(repo, {"init", "-q"})) return 1;
  writeFiles(repo, mib, "old");
  if (!git(repo, {"add", "."}) ||
      !git(repo, {"-c", "user.name=b", "-c", "user.email=b@b", "commit", "-q", "-m", "base"}))
    return 1;
  writeFiles(repo, mib, "new");

  double base = peakMiB();
  std::atomic<size_t> replySize{0};
  std::atomic<int> answered{0};
  double ours = concurrently(clients, [&] {
    net::ResponseRecorder w;
    auto r = net::makeRequest("GET", "/api/diff?dir=" + repo, "");
    files::handleDiff(w, r);
    if (w.code() == 200) {
      replySize = std::max<size_t>(replySize, w.body().size());
      ++answered;
    }
  });
  double oursPeak = peakMiB() - base;

  // The peer: every request holds git's whole output up to 64 MiB.
  base = peakMiB();
  double peer = concurrently(clients, [&] {
    util::ProcessOptions o;
    o.argv = {"git", "-C", repo, "diff"};
    o.outputCap = 64u << 20;
    o.mergeStderr = true;
    o.timeout = std::chrono::minutes(5);
    auto r = util::runProcess(o);
    std::string cut = r.out.substr(0, 200000);  // what the reply kept
  });
  double peerPeak = peakMiB() - base;

  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  std::printf("change: %lld MiB in %lld files, %d diffs at once\n", (long long)mib, (long long)mib, clients);
  std::printf("ours: peak rise %.1f MiB, %.2f s, %d of %d answered 200, largest reply %zu bytes\n", oursPeak, ours,
              answered.load(), clients, replySize.load());
  std::printf("whole output held: peak rise %.1f MiB, %.2f s\n", peerPeak, peer);
  std::printf("peak ratio ours/held: %.3f\n", peerPeak > 0 ? oursPeak / peerPeak : 0.0);
  std::printf("largest git child: %.1f MiB\n", double(ru.ru_maxrss) / 1024.0);
  std::error_code ec;
  std::filesystem::remove_all(repo, ec);
  return 0;
}
