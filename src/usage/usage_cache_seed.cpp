// Reading "usage_cache.json" back at start: the first usage document after a
// restart is built from it while the first rebuild runs. The file holds one
// record per transcript (about a megabyte on a busy PC), one per line
// (usage_cache_file.hpp), so it is read on a thread of its own started with
// the server, with a few helpers parsing lines beside it; a request that
// comes before it is done waits for it instead of reading the file again.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "usage/first_doc.hpp"
#include "usage/usage_cache.hpp"
#include "usage/usage_cache_file.hpp"
#include "usage/usage_doc.hpp"
#include "util/log.hpp"
#include "util/store_file.hpp"
#include "util/thread_guard.hpp"

namespace usage {
namespace {

// The seed's progress, guarded by the usage lock; `seeded` is notified.
enum class SeedState { idle, running, done };
SeedState gSeed = SeedState::idle;
// The saved document was offered before the cache is read.
bool gSavedDocOffered = false;
// A request answered by that document was due a refresh, which starts once
// the cache is read (a rebuild needs it to skip what did not change).
bool gRefreshAfterSeed = false;
std::condition_variable& seeded() {
  static auto* cv = new std::condition_variable;  // never destroyed: the seed may outlive main
  return *cv;
}

// Publishes a seeded map (or that there is none) and wakes the requests
// waiting for it. `onDisk`: the file holds it in the current form.
void finishSeed(std::shared_ptr<const AggMap> m, bool onDisk) {
  {
    UsageState& s = usageState();
    std::lock_guard lk(s.mu);
    if (m && !s.ready) {
      s.cache = std::move(m);
      s.ready = true;
      s.cacheOnDisk = onDisk;
    }
    gSeed = SeedState::done;
    gSavedDocOffered = false;
    if (gRefreshAfterSeed) refreshUsageIfDueLocked(s, false);
    gRefreshAfterSeed = false;
    seeded().notify_all();
  }
  dropSavedUsageDocument();  // requests answer from the cache now
}

// One record of the file, once built: its path and what it was built into
// (null when it was left out).
struct SeedRecord {
  std::string path;
  std::shared_ptr<const fileAgg> agg;
  std::atomic<bool> built{false};  // set once `path` and `agg` are final
};

// Collects the records in file order as they are built, on the thread that
// read the file while the helpers still work: into the map, and into the
// sums of the default document. The file is written in the cache's order;
// one that is not (a path out of order or twice) gets no sums, and neither
// does a failure of the sums, which costs the first request its head start
// and nothing else.
class Collector {
 public:
  Collector(SeedRecord* recs, size_t size) : recs_(recs), size_(size) {}

  // Before the first: the sums, by the price table in force.
  void start() {
    guard([&] {
      auto doc = std::make_unique<FirstDoc>();
      UsageState& s = usageState();
      {
        std::lock_guard lk(s.mu);
        loadPricingCached(s.pricing);
        doc->pricing = s.pricing.table;
        doc->pricingGeneration = s.pricing.generation;
      }
      doc->sums.emplace(kDefaultUsageDays, "", doc->pricing, util::now());
      first = std::move(doc);
    });
  }
  // Takes the records built so far, in order, up to the first still being
  // built.
  void takeBuilt() {
    for (; next_ < size_; ++next_) {
      SeedRecord& r = recs_[next_];
      if (!r.built.load(std::memory_order_acquire)) return;
      if (!r.agg) continue;
      const bool inOrder = map.empty() || std::prev(map.end())->first < r.path;
      const fileAgg* a = r.agg.get();
      map.emplace_hint(map.end(), std::move(r.path), std::move(r.agg));
      if (!inOrder) first.reset();
      if (first) guard([&] { first->sums->add(*a); });
    }
  }
  // After the last is built; false when one never was.
  bool finish() {
    takeBuilt();
    if (next_ < size_) return false;
    guard([&] {
      if (!first) return;
      first->sums->finish();
      first->sessions = first->sums->sessionsJSON();
    });
    return true;
  }

  AggMap map;
  std::unique_ptr<FirstDoc> first;

 private:
  template <class F>
  void guard(F f) {
    try {
      f();
    } catch (const std::exception& e) {
      util::logf("usage: the first document's sums failed: %s", e.what());
      first.reset();
    }
  }

  SeedRecord* recs_;
  size_t size_;
  size_t next_ = 0;
};

std::shared_ptr<const fileAgg> share(std::optional<fileAgg> a) {
  if (!a) return nullptr;
  try {
    return std::make_shared<const fileAgg>(std::move(*a));
  } catch (const std::exception&) {
    return nullptr;  // out of memory: the record is left out, as one of the wrong type is
  }
}

// Builds the records of `lines` into `recs`: this thread and a few helpers
// take batches of lines in turn, and this one collects between its batches.
// "" when every line was read, else what is wrong.
std::string buildLines(const std::vector<CacheLine>& lines, size_t bytes, SeedRecord* recs, Collector& collect) {
  std::atomic<size_t> next{0};
  std::atomic<bool> damaged{false};
  constexpr size_t kBatch = 32;
  // `between` runs after each batch.
  auto build = [&](const std::function<void()>& between) {
    CacheRecordReader reader;
    std::optional<fileAgg> agg;
    for (;;) {
      const size_t i = next.fetch_add(kBatch);
      if (i >= lines.size()) return;
      for (size_t j = i; j < std::min(i + kBatch, lines.size()); ++j) {
        if (damaged) return;
        SeedRecord& r = recs[j];
        if (!reader.read(lines[j], r.path, agg)) {
          damaged = true;
          return;
        }
        r.agg = share(std::move(agg));
        r.built.store(true, std::memory_order_release);
      }
      if (between) between();
    }
  };
  // Building the records (maps of maps) costs more than parsing them. Up to
  // four helpers beside this thread, leaving a processor to the rest of a
  // process that is starting; a small file is read on this thread alone.
  std::vector<std::thread> pool;
  const size_t helpers = std::min<size_t>(std::clamp<int>((int)usageProcessors() - 2, 1, 4), bytes / (256 << 10));
  for (size_t i = 0; i < helpers; ++i) {
    try {
      pool.emplace_back(util::guarded("usage seed", [&] { build(nullptr); }));
    } catch (const std::system_error&) { break; }
  }
  struct Join {
    std::vector<std::thread>& pool;
    ~Join() {
      for (auto& t : pool) t.join();
    }
  } joinAtEnd{pool};
  build([&] { collect.takeBuilt(); });
  for (auto& t : pool) t.join();
  pool.clear();
  return damaged ? "a record that is not JSON" : "";
}

// Reads the file's records into `collect`; "" when all of it was read, else
// what is wrong. `current`: the file was of the current form.
std::string readRecords(std::string_view bytes, std::unique_ptr<SeedRecord[]>& recs, std::optional<Collector>& collect,
                        bool& current) {
  std::vector<CacheLine> lines;
  std::string why;
  switch (splitUsageCache(bytes, lines, why)) {
    case CacheForm::damaged: return why;
    case CacheForm::lines:
      current = true;
      recs = std::make_unique<SeedRecord[]>(lines.size());
      collect.emplace(recs.get(), lines.size());
      collect->start();
      return buildLines(lines, bytes.size(), recs.get(), *collect);
    case CacheForm::earlier: break;
  }
  current = false;
  std::vector<CacheRecordReader::Member> members;
  why = CacheRecordReader().readEarlier(bytes, members);
  if (!why.empty()) return why;
  recs = std::make_unique<SeedRecord[]>(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    recs[i].path = std::move(members[i].path);
    recs[i].agg = share(std::move(members[i].agg));
    recs[i].built = true;
  }
  collect.emplace(recs.get(), members.size());
  collect->start();
  return "";
}

void seedBody() {
  try {
    if (offerSavedUsageDocument()) {
      UsageState& s = usageState();
      std::lock_guard lk(s.mu);
      gSavedDocOffered = true;
      seeded().notify_all();
    }
  } catch (const std::exception& e) { util::logf("usage: reading the saved document failed: %s", e.what()); }
  bool published = false, rewrite = false;
  // A cache that does not read is moved aside (logged) and built again.
  (void)util::loadStore(usageCachePath(), "usage cache", 1u << 30, [&](std::string_view bytes) {
    std::unique_ptr<SeedRecord[]> recs;
    std::optional<Collector> collect;
    bool current = false;
    std::string why = readRecords(bytes, recs, collect, current);
    if (!why.empty()) return why;
    if (!collect->finish()) return std::string("not a usage cache");
    auto map = std::make_shared<const AggMap>(std::move(collect->map));
    std::unique_ptr<FirstDoc> first = std::move(collect->first);
    if (first) {
      first->cache = map;
      offerFirstDoc(std::move(first));
    }
    // Published before the records and the text are let go: the waiting
    // request need not wait for their memory to be returned too.
    finishSeed(std::move(map), current);
    published = true;
    rewrite = !current;
    warmUsageBody();
    return std::string();
  });
  if (!published) finishSeed(nullptr, false);
  // A file of the earlier form is read the old way once: it is saved in the
  // current form (whatever is published by now, in turn with the rebuilds'
  // saves).
  if (rewrite) saveUsageCaches();
}

void runSeed() {
  try {
    seedBody();
    return;
  } catch (const std::exception& e) { util::logf("usage: reading the saved cache failed: %s", e.what()); }
  finishSeed(nullptr, false);
}

// With the usage lock held: whether this caller should seed now.
bool claimSeedLocked() {
  if (gSeed != SeedState::idle) return false;
  gSeed = SeedState::running;
  return true;
}

}  // namespace

void startUsageSeed() {
  UsageState& s = usageState();
  {
    std::lock_guard lk(s.mu);
    if (!claimSeedLocked()) return;
  }
  try {
    std::thread(util::guarded("usage seed", [] { runSeed(); })).detach();
  } catch (const std::system_error&) {
    runSeed();  // no thread to spare: seed on this one
  }
}

void seedUsageCache() {
  UsageState& s = usageState();
  {
    std::unique_lock lk(s.mu);
    if (!claimSeedLocked()) {
      // Started in the background: wait for it (it takes milliseconds); a
      // seed that hangs on a slow disk leaves the answer to "building".
      seeded().wait_for(lk, std::chrono::seconds(2), [] { return gSeed == SeedState::done; });
      return;
    }
  }
  runSeed();
}

bool awaitSeedOrSavedDocument() {
  UsageState& s = usageState();
  {
    std::lock_guard lk(s.mu);
    if (gSeed == SeedState::done) return true;
  }
  startUsageSeed();
  std::unique_lock lk(s.mu);
  // As seedUsageCache: a seed that hangs on a slow disk leaves the answer
  // to the request's own path.
  seeded().wait_for(lk, std::chrono::seconds(2), [] { return gSeed == SeedState::done || gSavedDocOffered; });
  return gSeed == SeedState::done;
}

void refreshOnceSeeded() {
  UsageState& s = usageState();
  std::lock_guard lk(s.mu);
  if (gSeed == SeedState::done) refreshUsageIfDueLocked(s, false);
  else gRefreshAfterSeed = true;
}

void resetUsageSeedForTest() {
  {
    UsageState& s = usageState();
    std::unique_lock lk(s.mu);
    seeded().wait_for(lk, std::chrono::seconds(30), [] { return gSeed != SeedState::running; });
    gSeed = SeedState::idle;
    gSavedDocOffered = false;
    gRefreshAfterSeed = false;
  }
  dropFirstDoc();
  dropSavedUsageDocument();
}

}  // namespace usage
