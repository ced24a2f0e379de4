// How soon the usage engine shows what changed, each figure beside the way
// it was done before, in the same run:
//   append   one line appended to a transcript, then a rebuild: the time
//            until the new cache is published (requests see it) against the
//            time until its files are saved, when publishing waited for them;
//   restart  the first GET of the usage document after a restart, at once:
//            answered by the document saved beside the cache while the seed
//            thread started with the server still reads the cache (which
//            also adds up and encodes the default document), against
//            reading it with nlohmann inside the request; then the next
//            request, plain and gzip.
// Sizes (environment): USAGE_PUBLISH_FILES (2000 transcripts), USAGE_PUBLISH_KB
// (24 KB each), USAGE_PUBLISH_ROUNDS (15). The load average ends the output.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "usage/usage_cache.hpp"
#include "usage/usage_doc.hpp"
#include "usage_fixture.hpp"
#include "util/env.hpp"
#include "util/files.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

size_t envSize(const char* name, size_t def) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : def;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::shared_ptr<const usage::AggMap> published() {
  std::lock_guard lk(usage::usageState().mu);
  return usage::usageState().cache;
}

}  // namespace

int main() {
  const size_t files = envSize("USAGE_PUBLISH_FILES", 2000), kb = envSize("USAGE_PUBLISH_KB", 24),
               rounds = std::max<size_t>(3, envSize("USAGE_PUBLISH_ROUNDS", 15));
  char tmpl[] = "/tmp/usage-publish-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl, home = root + "/home";
  usagebench::Tree tree = usagebench::generateTree(home, files, files * kb * 1024, 7);
  env::ScopedOverride r("QUORVEL_BETA_USAGE_ROOTS", home);
  env::ScopedOverride x("XDG_STATE_HOME", root + "/state");
  usage::resetUsageStateForTest();
  usage::rebuildUsage();
  usage::waitUsageIdle(std::chrono::seconds(60));
  struct stat st {};
  ::stat(usage::usageCachePath().c_str(), &st);
  std::printf("tree: %zu transcripts, %.1f MB; usage_cache.json %.2f MB\n", files, tree.bytes / 1048576.0,
              st.st_size / 1048576.0);

  // --- append: published against saved --------------------------------------
  std::vector<double> visible, saved;
  for (size_t i = 0; i < rounds; ++i) {
    auto& f = tree.claude[tree.claude.size() - 1 - (i % 8)];
    usagebench::Rng rng(f.seed + 1000 + i);
    std::string more;
    usagebench::claudeLines(f, rng, tree.counters[tree.claude.size() - 1 - (i % 8)], 2048, more);
    usagebench::appendFile(f.path, more, 1'800'000'000 + (int64_t)i);
    auto before = published();
    std::atomic<bool> done{false};
    Clock::time_point seen{};
    std::thread watch([&] {
      while (!done.load()) {
        if (published() != before) {
          seen = Clock::now();
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
    auto t0 = Clock::now();
    usage::rebuildUsage();  // returns once the files are saved
    auto t1 = Clock::now();
    done = true;
    watch.join();
    if (seen == Clock::time_point{}) seen = t1;
    visible.push_back(ms(seen - t0));
    saved.push_back(ms(t1 - t0));
  }
  double v = median(visible), s = median(saved);
  std::printf(
      "append: visible after %.2f ms (published first) | saved after %.2f ms (published after the saves) "
      "| ratio %.2fx\n",
      v, s, s > 0 ? v / s : 0.0);

  // --- restart: the first request ------------------------------------------
  usage::waitUsageIdle(std::chrono::seconds(60));
  std::vector<double> ours, seedOnly, later, warm, warmGzip, peer;
  for (size_t i = 0; i < rounds; ++i) {
    usage::resetUsageStateForTest();
    auto t0 = Clock::now();
    usage::startUsageSeed();                             // at server start
    std::string body = usage::usageBody(30, "", false);  // the first request, at once, as sent
    ours.push_back(ms(Clock::now() - t0));
    if (body.find("\"building\":true") != std::string::npos) std::printf("  round %zu: the cache was not ready\n", i);
    t0 = Clock::now();
    (void)usage::usageBody(30, "", false);  // the next one
    warm.push_back(ms(Clock::now() - t0));
    t0 = Clock::now();
    (void)usage::usageBody(30, "", true);
    warmGzip.push_back(ms(Clock::now() - t0));
    usage::waitUsageIdle(std::chrono::seconds(60));

    usage::resetUsageStateForTest();
    t0 = Clock::now();
    usage::seedUsageCache();
    seedOnly.push_back(ms(Clock::now() - t0));
    // A first request that comes once the seed thread is done.
    t0 = Clock::now();
    (void)usage::usageBody(30, "", false);
    later.push_back(ms(Clock::now() - t0));
    usage::waitUsageIdle(std::chrono::seconds(60));

    // The former way: the request parses the file with nlohmann itself.
    usage::resetUsageStateForTest();
    t0 = Clock::now();
    usage::AggMap m;
    if (auto bytes = util::readFile(usage::usageCachePath(), 1u << 30)) {
      nlohmann::json j = nlohmann::json::parse(*bytes, nullptr, false);
      for (auto it = j.begin(); j.is_object() && it != j.end(); ++it)
        if (auto a = usage::fileAggFromJSON(*it)) m[it.key()] = std::make_shared<const usage::fileAgg>(std::move(*a));
    }
    usage::PricingCache pc;
    usage::loadPricingCached(pc);
    auto old = usage::buildUsageDoc(30, "", false, &m, pc.table, util::now());
    peer.push_back(ms(Clock::now() - t0));
  }
  double o = median(ours), p = median(peer);
  std::printf(
      "restart: first request at once %.2f ms (the seed alone: %.2f ms; a first request after it: %.2f ms) | "
      "nlohmann inside the request %.2f ms | ratio %.3fx (goal: 0.125x or less against nlohmann in this run)\n",
      o, median(seedOnly), median(later), p, p > 0 ? o / p : 0.0);
  std::printf("warm request (encoded body kept): %.3f ms, gzip %.3f ms (goals: first under 5 ms, warm under 1 ms)\n",
              median(warm), median(warmGzip));
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  usage::resetUsageStateForTest();
  if (!std::getenv("USAGE_PUBLISH_KEEP")) fs::remove_all(root);
  return 0;
}
