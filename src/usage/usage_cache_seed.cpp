// Reading "usage_cache.json" back at start: the first usage document after a
// restart is built from it while the first rebuild runs. The file holds one
// record per transcript (about a megabyte on a busy PC), so it is read with
// simdjson, on a thread of its own started with the server; a request that
// comes before it is done waits for it instead of parsing the file again.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include <simdjson.h>

#include "usage/first_doc.hpp"
#include "usage/usage_cache.hpp"
#include "usage/usage_cache_split.hpp"
#include "usage/usage_doc.hpp"
#include "util/cpu_features.hpp"
#include "util/files.hpp"
#include "util/json_read.hpp"
#include "util/log.hpp"
#include "util/store_file.hpp"
#include "util/thread_guard.hpp"

namespace usage {
namespace {

namespace dom = simdjson::dom;

// The seed's progress, guarded by the usage lock; `seeded` is notified.
enum class SeedState { idle, running, done };
SeedState gSeed = SeedState::idle;
std::condition_variable& seeded() {
  static auto* cv = new std::condition_variable;  // never destroyed: the seed may outlive main
  return *cv;
}

int64_t count(dom::element v) {
  int64_t n;
  if (!v.get_int64().get(n)) return n;
  uint64_t u;
  if (!v.get_uint64().get(u)) return std::numeric_limits<int64_t>::max();
  return 0;
}

tokAgg tokens(dom::element v) {
  static const auto keys = [] {
    std::array<std::string_view, std::size(kTokFields)> k;
    for (size_t i = 0; i < k.size(); ++i) k[i] = kTokFields[i].key;
    return k;
  }();
  tokAgg t;
  dom::object o;
  if (v.get_object().get(o)) return t;
  for (auto [key, val] : o)
    for (size_t i = 0; i < keys.size(); ++i)
      if (key == keys[i]) {
        t.*kTokFields[i].member = count(val);
        break;
      }
  return t;
}

// The members a record may hold: the plain ones of fileAgg and its maps.
enum class Kind : uint8_t { text, count, flag, time, models, modelResp, daily };
struct Field {
  std::string_view key;
  Kind kind;
  uint8_t index;  // into the table of its kind
};

const std::vector<Field>& recordFields() {
  static const std::vector<Field> fields = [] {
    std::vector<Field> f;
    auto add = [&](const auto& table, Kind kind) {
      for (size_t i = 0; i < std::size(table); ++i) f.push_back({table[i].key, kind, uint8_t(i)});
    };
    add(kAggTexts, Kind::text);
    add(kAggCounts, Kind::count);
    add(kAggFlags, Kind::flag);
    add(kAggTimes, Kind::time);
    f.push_back({"Models", Kind::models, 0});
    f.push_back({"ModelResp", Kind::modelResp, 0});
    f.push_back({"Daily", Kind::daily, 0});
    return f;
  }();
  return fields;
}

// Reads one member into `a`; false when its value has the wrong type.
bool readMember(const Field& f, dom::element v, fileAgg& a) {
  switch (f.kind) {
    case Kind::text: {
      std::string_view s;
      if (v.get_string().get(s)) return false;
      (a.*kAggTexts[f.index].member).assign(s);
      return true;
    }
    case Kind::count: {
      int64_t n;
      if (v.get_int64().get(n)) return false;
      a.*kAggCounts[f.index].member = n;
      return true;
    }
    case Kind::flag: {
      bool b;
      if (v.get_bool().get(b)) return false;
      a.*kAggFlags[f.index].member = b;
      return true;
    }
    case Kind::time: {
      std::string_view s;
      if (v.get_string().get(s)) return false;
      a.*kAggTimes[f.index].member = aggTimeFromText(s);
      return true;
    }
    case Kind::models: {
      dom::object m;
      if (v.get_object().get(m)) return false;
      for (auto [k, t] : m) a.Models[std::string(k)] = tokens(t);
      return true;
    }
    case Kind::modelResp: {
      dom::object m;
      if (v.get_object().get(m)) return false;
      for (auto [k, n] : m) {
        if (!n.is_int64() && !n.is_uint64()) return false;
        a.ModelResp[std::string(k)] = count(n);
      }
      return true;
    }
    case Kind::daily: {
      dom::object d;
      if (v.get_object().get(d)) return false;
      for (auto [day, models] : d) {
        dom::object m;
        if (models.get_object().get(m)) return false;
        auto& out = a.Daily[std::string(day)];
        for (auto [k, t] : m) out[std::string(k)] = tokens(t);
      }
      return true;
    }
  }
  return false;
}

// The same rules as fileAggFromJSON: a member that is null or missing keeps
// its default, a member of the wrong type rejects the record, token counts
// that are not integers read as 0. Of a name given twice, the first counts.
// One pass over the members, each name looked up once.
std::optional<fileAgg> aggOf(dom::element e) {
  dom::object o;
  if (e.get_object().get(o)) return std::nullopt;
  const std::vector<Field>& fields = recordFields();
  fileAgg a;
  uint32_t seen = 0;
  static_assert(std::size(kAggTexts) + std::size(kAggCounts) + std::size(kAggFlags) + std::size(kAggTimes) + 3 <= 32);
  for (auto [key, v] : o) {
    size_t i = 0;
    while (i < fields.size() && fields[i].key != key) ++i;
    if (i == fields.size() || (seen >> i & 1)) continue;
    seen |= uint32_t(1) << i;
    if (!v.is_null() && !readMember(fields[i], v, a)) return std::nullopt;
  }
  return a;
}

// Publishes a seeded map (or that there is none) and wakes the requests
// waiting for it.
void finishSeed(std::shared_ptr<const AggMap> m) {
  UsageState& s = usageState();
  std::lock_guard lk(s.mu);
  if (m && !s.ready) {
    s.cache = std::move(m);
    s.ready = true;
    s.cacheOnDisk = true;
  }
  gSeed = SeedState::done;
  seeded().notify_all();
}

std::atomic<bool> gWholeForTest{false};

// The fast walk needs what its build assumed (usage_cache_split.cpp).
bool fastWalkRuns() { return !gWholeForTest && util::avx2KernelRuns(); }

// One record of the file: its name and text, to be parsed on their own, or
// (when the file was parsed whole) its path and element; then what it was
// built into.
struct SeedRecord {
  std::string path;
  std::string_view name;
  std::string_view text;
  dom::element element;
  bool parsed = false;
  std::shared_ptr<const fileAgg> agg;
  std::atomic<bool> built{false};  // set once `path` and `agg` are final
};

// A member's name from its JSON text (quotes included, padded as the file
// is); false when it is no JSON string.
bool readName(std::string_view token, dom::parser& parser, std::string& out) {
  const std::string_view inner = token.substr(1, token.size() - 2);
  const bool plain =
      std::none_of(inner.begin(), inner.end(), [](char c) { return c == '\\' || (unsigned char)c < 0x20; });
  if (plain) {
    if (!simdjson::validate_utf8(inner.data(), inner.size())) return false;
    out.assign(inner);
    return true;
  }
  std::string_view s;
  if (parser.parse(token.data(), token.size(), false).get_string().get(s)) return false;
  out.assign(s);
  return true;
}

// The records in the order the walk finds them. The walk appends while
// builders take them, so building the records overlaps the walk; the
// storage comes in blocks that never move.
class RecordQueue {
 public:
  // Room for `most` records.
  explicit RecordQueue(size_t most)
      : room_(most), blocks_(std::make_unique<std::unique_ptr<SeedRecord[]>[]>(most / kBlock + 1)) {}

  // The walk's side: a record by its name and text, or its path and parsed
  // element. False when there is no room (not a file of records).
  bool push(std::string path, std::string_view name, std::string_view text, dom::element element, bool parsed) {
    if (size_ >= room_) return false;
    if (size_ % kBlock == 0) blocks_[size_ / kBlock] = std::make_unique<SeedRecord[]>(kBlock);
    SeedRecord& r = (*this)[size_++];
    r.path = std::move(path);
    r.name = name;
    r.text = text;
    r.element = element;
    r.parsed = parsed;
    if (size_ % kHandOut == 0) show(size_);
    return true;
  }
  // The walk ended, either way: builders waiting for more stop.
  void close() { show(size_ | kClosed); }

  // Waits until record `i` is there; false when the walk ended before it.
  bool wait(size_t i) {
    for (;;) {
      size_t shown = shown_.load(std::memory_order_acquire);
      if (i < (shown & ~kClosed)) return true;
      if (shown & kClosed) return false;
      shown_.wait(shown, std::memory_order_acquire);
    }
  }
  SeedRecord& operator[](size_t i) { return blocks_[i / kBlock][i % kBlock]; }
  // Once closed.
  size_t size() const { return size_; }

 private:
  static constexpr size_t kBlock = 256;
  static constexpr size_t kHandOut = 16;  // records per wake-up of the builders
  static constexpr size_t kClosed = size_t(1) << 63;
  void show(size_t v) {
    shown_.store(v, std::memory_order_release);
    shown_.notify_all();
  }
  size_t room_;
  std::unique_ptr<std::unique_ptr<SeedRecord[]>[]> blocks_;
  size_t size_ = 0;
  std::atomic<size_t> shown_{0};
};

// Hands the file's records to `recs`; "" when it is one JSON object, else
// what is wrong. Members that are no record are left out. `whole` keeps the
// parsed file when the fast walk cannot run.
std::string seedRecords(std::string_view bytes, RecordQueue& recs, dom::parser& whole) {
  const std::string bad = "not a usage cache";
  if (!fastWalkRuns()) {
    std::ignore = whole.allocate(bytes.size(), util::kJsonMaxDepth);  // nesting as any outside JSON
    dom::object doc;
    if (whole.parse(bytes.data(), bytes.size(), false).get_object().get(doc)) return bad;
    for (auto [path, rec] : doc)
      if (rec.is_object() && !recs.push(std::string(path), {}, {}, rec, true)) return bad;
    return "";
  }
  struct Walk {
    RecordQueue& recs;
    std::vector<std::pair<std::string_view, std::string_view>> others;
    bool full = false;
  } walk{recs, {}};
  CacheMemberFn each = [](void* ctx, std::string_view name, std::string_view text, bool record) {
    auto& w = *static_cast<Walk*>(ctx);
    if (!record) w.others.emplace_back(name, text);
    else if (!w.recs.push({}, name, text, {}, false)) w.full = true;
  };
  if (!splitCacheMembers(bytes, bytes.size() + util::kStoreReadSlack, each, &walk) || walk.full) return bad;
  // A member that is no record is left out, but only once it is JSON.
  dom::parser check;
  std::string name;
  for (auto [n, text] : walk.others)
    if (!readName(n, check, name) || check.parse(text.data(), text.size(), false).error()) return bad;
  return "";
}

// Collects the records in file order as they are built, on the thread that
// walked while the builders still work: into the map, and into the sums of
// the default document. The file is written in the cache's order; one that
// is not (a path out of order or twice) gets no sums, and neither does a
// failure of the sums, which costs the first request its head start and
// nothing else.
class Collector {
 public:
  explicit Collector(RecordQueue& recs) : recs_(recs) {}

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
    for (; next_ < recs_.size(); ++next_) {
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
    if (next_ < recs_.size()) return false;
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

  RecordQueue& recs_;
  size_t next_ = 0;
};

void seedBody() {
  bool published = false;
  // A cache that does not parse is moved aside (logged) and built again.
  (void)util::loadStore(usageCachePath(), "usage cache", 1u << 30, [&](std::string_view bytes) {
    // Parsed where it was read: the loader leaves room past the end for
    // the parser's wide reads, so the text is not copied.
    static_assert(util::kStoreReadSlack >= simdjson::SIMDJSON_PADDING);
    // A record takes at least five bytes ("":{}).
    RecordQueue recs(bytes.size() / 5 + 1);
    // Building the records (maps of maps) costs more than parsing them: a
    // few threads share that work, each with a parser of its own, and
    // start on the first records while the walk finds the rest.
    std::atomic<size_t> next{0};
    std::atomic<bool> damaged{false};
    // `between` runs after each batch (on the thread that walked).
    auto build = [&](const std::function<void()>& between) {
      dom::parser parser;
      // A record sits one level inside the file: the file's nesting cap.
      std::ignore = parser.allocate(64 << 10, util::kJsonMaxDepth - 1);
      for (;;) {
        const size_t i = next.fetch_add(32);
        for (size_t j = i; j < i + 32; ++j) {
          if (damaged || !recs.wait(j)) return;
          SeedRecord& r = recs[j];
          dom::element e = r.element;
          if (!r.parsed &&
              (!readName(r.name, parser, r.path) || parser.parse(r.text.data(), r.text.size(), false).get(e))) {
            damaged = true;
            return;
          }
          try {
            if (auto a = aggOf(e)) r.agg = std::make_shared<const fileAgg>(std::move(*a));
          } catch (const std::exception&) {
            // Out of memory: the record is left out, as one of the wrong type is.
          }
          r.built.store(true, std::memory_order_release);
        }
        if (between) between();
      }
    };
    auto work = [&] { build(nullptr); };
    dom::parser whole;  // outlives the builders, which read its elements
    std::vector<std::thread> pool;
    // The walk ends before the last builders do: the helpers of a large
    // file start first, and this thread joins them once it has walked.
    struct Close {
      RecordQueue& recs;
      std::vector<std::thread>& pool;
      ~Close() {
        recs.close();
        for (auto& t : pool) t.join();
      }
    } joinAtEnd{recs, pool};
    // Up to four helpers beside this thread, leaving a processor to the rest
    // of a process that is starting.
    const size_t helpers =
        std::min<size_t>(std::clamp<int>((int)usageProcessors() - 2, 1, 4), bytes.size() / (256 << 10));
    for (size_t i = 0; i < helpers; ++i) {
      try {
        pool.emplace_back(util::guarded("usage seed", work));
      } catch (const std::system_error&) { break; }
    }
    std::string why = seedRecords(bytes, recs, whole);
    if (!why.empty()) damaged = true;
    recs.close();
    Collector collect(recs);
    if (why.empty()) {
      collect.start();
      build([&] { collect.takeBuilt(); });
    }
    for (auto& t : pool) t.join();
    pool.clear();
    if (!why.empty()) return why;
    if (damaged || !collect.finish()) return std::string("not a usage cache");
    auto map = std::make_shared<const AggMap>(std::move(collect.map));
    std::unique_ptr<FirstDoc> first = std::move(collect.first);
    if (first) {
      first->cache = map;
      offerFirstDoc(std::move(first));
    }
    // Published before the parsers and the text are let go: the waiting
    // request need not wait for their memory to be returned too.
    finishSeed(std::move(map));
    published = true;
    warmUsageBody();
    return std::string();
  });
  if (!published) finishSeed(nullptr);
}

void runSeed() {
  try {
    seedBody();
    return;
  } catch (const std::exception& e) { util::logf("usage: reading the saved cache failed: %s", e.what()); }
  finishSeed(nullptr);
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

void seedWholeForTest(bool whole) { gWholeForTest = whole; }

void resetUsageSeedForTest() {
  {
    UsageState& s = usageState();
    std::unique_lock lk(s.mu);
    seeded().wait_for(lk, std::chrono::seconds(30), [] { return gSeed != SeedState::running; });
    gSeed = SeedState::idle;
  }
  dropFirstDoc();
}

}  // namespace usage
