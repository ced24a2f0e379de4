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

// One record of the file: its text, to be parsed on its own, or (when the
// file was parsed whole) its element.
struct SeedRecord {
  std::string path;
  std::string_view text;
  dom::element element;
  bool parsed = false;
};

// The records of the file; "" when it is one JSON object, else what is
// wrong. Members that are no record are left out. `whole` keeps the parsed
// file when the fast walk cannot run.
std::string seedRecords(std::string_view bytes, std::vector<SeedRecord>& recs, dom::parser& whole) {
  const std::string bad = "not a usage cache";
  if (!fastWalkRuns()) {
    std::ignore = whole.allocate(bytes.size(), util::kJsonMaxDepth);  // nesting as any outside JSON
    dom::object doc;
    if (whole.parse(bytes.data(), bytes.size(), false).get_object().get(doc)) return bad;
    for (auto [path, rec] : doc)
      if (rec.is_object()) recs.push_back({std::string(path), {}, rec, true});
    return "";
  }
  struct Walk {
    std::vector<SeedRecord>& recs;
    std::vector<std::string_view> others;
  } walk{recs, {}};
  CacheMemberFn each = [](void* ctx, std::string_view name, std::string_view text, bool record) {
    auto& w = *static_cast<Walk*>(ctx);
    if (record) w.recs.push_back({std::string(name), text, {}, false});
    else w.others.push_back(text);
  };
  if (!splitCacheMembers(bytes, bytes.size() + util::kStoreReadSlack, each, &walk)) return bad;
  // A member that is no record is left out, but only once it is JSON.
  dom::parser check;
  for (std::string_view text : walk.others)
    if (check.parse(text.data(), text.size(), false).error()) return bad;
  return "";
}

void seedBody() {
  bool published = false;
  // A cache that does not parse is moved aside (logged) and built again.
  (void)util::loadStore(usageCachePath(), "usage cache", 1u << 30, [&](std::string_view bytes) {
    // Parsed where it was read: the loader leaves room past the end for
    // the parser's wide reads, so the text is not copied.
    static_assert(util::kStoreReadSlack >= simdjson::SIMDJSON_PADDING);
    std::vector<SeedRecord> recs;
    dom::parser whole;
    if (std::string why = seedRecords(bytes, recs, whole); !why.empty()) return why;
    // Building the records (maps of maps) costs more than parsing them: a
    // few threads share that work, each with a parser of its own.
    std::vector<std::shared_ptr<const fileAgg>> built(recs.size());
    std::atomic<size_t> next{0};
    std::atomic<bool> damaged{false};
    auto work = [&] {
      dom::parser parser;
      // A record sits one level inside the file: the file's nesting cap.
      std::ignore = parser.allocate(64 << 10, util::kJsonMaxDepth - 1);
      for (size_t i; (i = next.fetch_add(64)) < recs.size();)
        for (size_t j = i; j < std::min(i + 64, recs.size()); ++j) {
          dom::element e = recs[j].element;
          if (!recs[j].parsed && parser.parse(recs[j].text.data(), recs[j].text.size(), false).get(e)) {
            damaged = true;
            return;
          }
          if (auto a = aggOf(e)) built[j] = std::make_shared<const fileAgg>(std::move(*a));
        }
    };
    std::vector<std::thread> pool;
    const size_t helpers = std::min<size_t>(3, recs.size() / 256);
    for (size_t i = 0; i < helpers; ++i) {
      try {
        pool.emplace_back(util::guarded("usage seed", work));
      } catch (const std::system_error&) { break; }
    }
    work();
    for (auto& t : pool) t.join();
    if (damaged) return std::string("not a usage cache");
    AggMap m;
    for (size_t i = 0; i < recs.size(); ++i)
      if (built[i]) m.emplace_hint(m.end(), std::move(recs[i].path), std::move(built[i]));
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
