// Reading "usage_cache.json" back at start: the first usage document after a
// restart is built from it while the first rebuild runs. The file holds one
// record per transcript (about a megabyte on a busy PC), so it is read with
// simdjson, on a thread of its own started with the server; a request that
// comes before it is done waits for it instead of parsing the file again.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include <simdjson.h>

#include "usage/usage_cache.hpp"
#include "usage/usage_cache_split.hpp"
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

// The same rules as fileAggFromJSON: a member that is null or missing keeps
// its default, a member of the wrong type rejects the record, token counts
// that are not integers read as 0.
struct SeedReader {
  dom::object o;
  bool ok = true;

  bool at(const char* k, dom::element& v) {
    if (o.at_key(k).get(v) || v.is_null()) return false;
    return true;
  }
  void str(const char* k, std::string& out) {
    dom::element v;
    if (!at(k, v)) return;
    std::string_view s;
    if (v.get_string().get(s)) ok = false;
    else out.assign(s);
  }
  void i64(const char* k, int64_t& out) {
    dom::element v;
    if (!at(k, v)) return;
    int64_t n;
    if (v.get_int64().get(n)) ok = false;
    else out = n;
  }
  void boolean(const char* k, bool& out) {
    dom::element v;
    if (!at(k, v)) return;
    bool b;
    if (v.get_bool().get(b)) ok = false;
    else out = b;
  }
  void time(const char* k, IsoTime& out) {
    std::string s;
    str(k, s);
    out = aggTimeFromText(s);
  }
};

int64_t count(dom::element v) {
  int64_t n;
  if (!v.get_int64().get(n)) return n;
  uint64_t u;
  if (!v.get_uint64().get(u)) return std::numeric_limits<int64_t>::max();
  return 0;
}

tokAgg tokens(dom::element v) {
  tokAgg t;
  dom::object o;
  if (v.get_object().get(o)) return t;
  for (auto [key, val] : o)
    for (const auto& f : kTokFields)
      if (key == f.key) {
        t.*f.member = count(val);
        break;
      }
  return t;
}

std::optional<fileAgg> aggOf(dom::element e) {
  dom::object o;
  if (e.get_object().get(o)) return std::nullopt;
  fileAgg a;
  SeedReader r{o};
  for (const auto& f : kAggTexts) r.str(f.key, a.*f.member);
  for (const auto& f : kAggCounts) r.i64(f.key, a.*f.member);
  for (const auto& f : kAggFlags) r.boolean(f.key, a.*f.member);
  for (const auto& f : kAggTimes) r.time(f.key, a.*f.member);
  dom::element v;
  if (r.at("Models", v)) {
    dom::object m;
    if (v.get_object().get(m)) return std::nullopt;
    for (auto [k, t] : m) a.Models[std::string(k)] = tokens(t);
  }
  if (r.at("ModelResp", v)) {
    dom::object m;
    if (v.get_object().get(m)) return std::nullopt;
    for (auto [k, n] : m) {
      if (!n.is_int64() && !n.is_uint64()) return std::nullopt;
      a.ModelResp[std::string(k)] = count(n);
    }
  }
  if (r.at("Daily", v)) {
    dom::object d;
    if (v.get_object().get(d)) return std::nullopt;
    for (auto [day, models] : d) {
      dom::object m;
      if (models.get_object().get(m)) return std::nullopt;
      auto& out = a.Daily[std::string(day)];
      for (auto [k, t] : m) out[std::string(k)] = tokens(t);
    }
  }
  if (!r.ok) return std::nullopt;
  return a;
}

// Publishes a seeded map (or that there is none) and wakes the requests
// waiting for it.
void finishSeed(std::optional<AggMap> m) {
  UsageState& s = usageState();
  std::lock_guard lk(s.mu);
  if (m && !s.ready) {
    s.cache = std::make_shared<const AggMap>(std::move(*m));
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

  // The walk's side. False when there is no room (not a file of records).
  bool push(SeedRecord r) {
    if (size_ >= room_) return false;
    if (size_ % kBlock == 0) blocks_[size_ / kBlock] = std::make_unique<SeedRecord[]>(kBlock);
    (*this)[size_++] = std::move(r);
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
      if (rec.is_object() && !recs.push({std::string(path), {}, {}, rec, true, nullptr})) return bad;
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
    else if (!w.recs.push({{}, name, text, {}, false, nullptr})) w.full = true;
  };
  if (!splitCacheMembers(bytes, bytes.size() + util::kStoreReadSlack, each, &walk) || walk.full) return bad;
  // A member that is no record is left out, but only once it is JSON.
  dom::parser check;
  std::string name;
  for (auto [n, text] : walk.others)
    if (!readName(n, check, name) || check.parse(text.data(), text.size(), false).error()) return bad;
  return "";
}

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
    auto work = [&] {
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
          if (auto a = aggOf(e)) r.agg = std::make_shared<const fileAgg>(std::move(*a));
        }
      }
    };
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
    const size_t helpers = std::min<size_t>(3, bytes.size() / (256 << 10));
    for (size_t i = 0; i < helpers; ++i) {
      try {
        pool.emplace_back(util::guarded("usage seed", work));
      } catch (const std::system_error&) { break; }
    }
    std::string why = seedRecords(bytes, recs, whole);
    if (!why.empty()) damaged = true;
    recs.close();
    if (why.empty()) work();
    for (auto& t : pool) t.join();
    pool.clear();
    if (!why.empty()) return why;
    if (damaged) return std::string("not a usage cache");
    AggMap m;
    for (size_t i = 0; i < recs.size(); ++i)
      if (recs[i].agg) m.emplace_hint(m.end(), std::move(recs[i].path), std::move(recs[i].agg));
    // Published before the parsers and the text are let go: the waiting
    // request need not wait for their memory to be returned too.
    finishSeed(std::move(m));
    published = true;
    return std::string();
  });
  if (!published) finishSeed(std::nullopt);
}

void runSeed() {
  try {
    seedBody();
    return;
  } catch (const std::exception& e) { util::logf("usage: reading the saved cache failed: %s", e.what()); }
  finishSeed(std::nullopt);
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
  UsageState& s = usageState();
  std::unique_lock lk(s.mu);
  seeded().wait_for(lk, std::chrono::seconds(30), [] { return gSeed != SeedState::running; });
  gSeed = SeedState::idle;
}

}  // namespace usage
