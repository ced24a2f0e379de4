#include "usage/usage_doc.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include <sys/stat.h>
#include <zlib.h>

#include "net/gzip.hpp"
#include "net/reply.hpp"
#include "usage/doc_sums.hpp"
#include "usage/first_doc.hpp"
#include "usage/text_parts.hpp"
#include "usage/usage_cache.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/json_read.hpp"
#include "util/path_watch.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace usage {

using nlohmann::json;
using nlohmann::ordered_json;

int clampDays(std::string_view text, int def, int lo, int hi) {
  auto n = util::parseInt(util::trimSpace(text));
  if (!n) return def;
  return (int)std::clamp<int64_t>(*n, lo, hi);
}

std::string tstr(const IsoTime& t) { return t.isZero() ? "" : util::rfc3339(t.wall()); }

std::string hermesProviderKey(std::string_view model) {
  std::string m = util::toLower(model);
  if (m.starts_with("glm")) return "glm";
  if (m.starts_with("gemma") || m.starts_with("qwen")) return "hermes";
  if (m.starts_with("grok")) return "grok";
  return "";
}

namespace {

struct Presentation {
  std::string displayName;
  std::string color;
};

Presentation present(const std::string& provider) {
  if (provider == "claude") return {"Claude Code", "#cc785c"};
  if (provider == "codex") return {"Codex (OpenAI)", ""};
  if (provider == "gemini") return {"Gemini", "#4285f4"};
  if (provider == "grok") return {"Grok (xAI)", ""};
  if (provider == "glm") return {"GLM (z.ai)", "#3b82f6"};
  return {provider, ""};
}

ordered_json emptyTotals() {
  ordered_json t;
  t["tokensHeadline"] = 0;
  t["responses"] = 0;
  t["sessions"] = 0;
  t["listCostUsd"] = 0.0;
  t["costReliable"] = false;
  t["providersWithUnknownCost"] = nullptr;
  t["costKnown"] = false;
  return t;
}

ordered_json pricingJSON(const pricingTable& p) {
  // Embedded as the file holds it, members in file order; text that is not
  // JSON cannot be embedded and is left out.
  return p.rawValid && p.rawJSON ? *p.rawJSON : ordered_json(nullptr);
}

ordered_json providerRow(const std::string& id, const std::string& displayName, const std::string& color) {
  ordered_json row;
  row["provider"] = id;
  row["displayName"] = displayName;
  if (!color.empty()) row["brandColor"] = color;
  return row;
}

// A document reads a few hundred bytes of each of thousands of records
// that lie scattered over the heap (built on several threads), and waiting
// for each in turn is most of its time. The loop asks for the memory of the
// records a few steps ahead, so the waits overlap: first the record, then
// (once it is there) the nodes of its maps, which are allocated one after
// the other when a record is built.
constexpr size_t kAheadRecord = 16, kAheadMaps = 8;

void prefetchBytes(const void* p, size_t bytes) {
  for (size_t o = 0; o < bytes; o += 64) __builtin_prefetch(static_cast<const char*>(p) + o);
}

// From the first node of a map on, about as many bytes as its nodes take
// (a node holds a few links besides its value).
template <class Map>
void prefetchNodes(const Map& m, size_t nodeBytes) {
  if (!m.empty()) prefetchBytes(&*m.begin(), std::min<size_t>(m.size() * nodeBytes, 1024));
}

void prefetchMaps(const fileAgg& a) {
  constexpr size_t links = 32;
  prefetchNodes(a.Models, links + sizeof(*a.Models.begin()));
  prefetchNodes(a.ModelResp, links + sizeof(*a.ModelResp.begin()));
  prefetchNodes(a.Daily, links + sizeof(*a.Daily.begin()) + 3 * (links + sizeof(*a.Models.begin())));
}

}  // namespace

void mergeHermesUsage(ordered_json& doc, const std::map<std::string, quotaOut>& quotas, int days, util::WallTime now) {
  const json* daily = nullptr;
  for (const auto& [p, q] : quotas)
    if (q.HermesDaily.is_object() && !q.HermesDaily.empty()) {
      daily = &q.HermesDaily;
      break;
    }
  if (!daily) return;
  const std::string first = util::utcDay(now - std::chrono::hours(24) * (days - 1));
  std::map<std::string, std::map<std::string, tokAgg>> byKey;
  std::map<std::string, int64_t> sessions;
  for (auto d = daily->begin(); d != daily->end(); ++d) {
    if (d.key() < first || !d->is_object()) continue;
    for (auto m = d->begin(); m != d->end(); ++m) {
      std::string key = hermesProviderKey(m.key());
      if (key.empty() || !m->is_object()) continue;
      auto num = [&](const char* k) -> int64_t {
        auto it = m->find(k);
        return it != m->end() && it->is_number_integer() && !it->is_number_unsigned() ? it->get<int64_t>()
               : it != m->end() && it->is_number_unsigned()
                   ? (int64_t)std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX)
                   : 0;
      };
      tokAgg t;
      t.Input = num("input");
      t.Output = num("output");
      t.CacheRead = num("cacheRead");
      t.CacheWrite = num("cacheWrite");
      t.Reasoning = num("reasoning");
      byKey[key][m.key()].add(t);
      sessions[key] = satAdd(sessions[key], num("sessions"));
    }
  }
  for (const auto& [key, models] : byKey) {
    int64_t tokens = 0;
    ordered_json rows = ordered_json::array();
    for (const auto& [model, t] : models) {
      tokens = satAdd(tokens, satAdd(satAdd(t.Input, t.Output), satAdd(t.CacheRead, t.CacheWrite)));
      ordered_json r;
      r["model"] = model;
      r["responses"] = 0;
      r["tokens"] = tokJSON(t);
      r["listCostUsd"] = nullptr;
      r["costKnown"] = false;
      rows.push_back(std::move(r));
    }
    if (tokens == 0) continue;
    ordered_json* existing = nullptr;
    for (auto& row : doc["providers"])
      if (row["provider"] == key) existing = &row;
    if (existing) {
      (*existing)["tokens"] = tokens;
      (*existing)["sessions"] = sessions[key];
      (*existing)["models"] = std::move(rows);
    } else {
      Presentation p = present(key);
      ordered_json row = providerRow(key, p.displayName, p.color);
      row["sessions"] = sessions[key];
      row["tokens"] = tokens;
      row["listCostUsd"] = nullptr;
      row["costKnown"] = false;
      row["models"] = std::move(rows);
      doc["providers"].push_back(std::move(row));
    }
    doc["totals"]["tokensHeadline"] = satAdd(doc["totals"]["tokensHeadline"].get<int64_t>(), tokens);
  }
}

namespace {

ordered_json docHead(int days, bool building, const pricingTable& pricing, util::WallTime now) {
  ordered_json doc;
  doc["generated"] = util::rfc3339(now);
  doc["building"] = building;
  doc["days"] = days;
  doc["dataRange"] = ordered_json::object();
  doc["totals"] = emptyTotals();
  doc["providers"] = ordered_json::array();
  doc["sessions"] = ordered_json::array();
  doc["sessionsTotal"] = 0;
  doc["daily"] = ordered_json::array();
  doc["pricing"] = pricingJSON(pricing);
  doc["warnings"] = ordered_json::array();
  return doc;
}

// The document from the sums of its cache and the quota files as read.
ordered_json assembleUsageDoc(DocSums& sums, ordered_json sessions, const pricingTable& pricing, util::WallTime now,
                              const std::map<std::string, quotaOut>& quotas) {
  ordered_json doc = docHead(sums.days, false, pricing, now);
  ordered_json& totals = doc["totals"];
  int64_t totalTokens = 0, totalResponses = 0;
  double totalCost = 0;
  std::vector<std::string> unknownCost;
  for (const auto& [id, acc] : sums.provs) {
    Presentation p = present(id);
    ordered_json row = providerRow(id, p.displayName, p.color);
    ordered_json models = ordered_json::array();
    std::string billing;
    int64_t tokens = 0;
    bool allPriced = true, anyPriced = false;
    double cost = 0;
    for (const auto& [name, m] : acc.models) {
      if (!m.inWindow) continue;
      ordered_json mr;
      mr["model"] = name;
      std::string key = pricing.priceKey(name);
      if (!key.empty()) {
        mr["priceModel"] = key;
        if (billing.empty()) billing = pricing.models.at(key).Billing;
      }
      auto c = sums.cost(id, name, m.window, m.local);
      mr["responses"] = m.responses;
      mr["tokens"] = tokJSON(m.window);
      mr["listCostUsd"] = costJSON(c.known, c.usd);
      mr["costKnown"] = c.known;
      if (m.local) mr["local"] = true;
      models.push_back(std::move(mr));
      tokens = satAdd(tokens, headlineTokens(id, m.window));
      if (c.known) {
        anyPriced = true;
        cost += c.usd;
      } else {
        allPriced = false;
      }
    }
    if (!billing.empty()) {
      // "billing" sits after the display name.
      ordered_json r2;
      for (auto it = row.begin(); it != row.end(); ++it) {
        r2[it.key()] = *it;
        if (it.key() == "displayName") r2["billing"] = billing;
      }
      row = std::move(r2);
    }
    row["sessions"] = acc.sessions;
    row["tokens"] = tokens;
    row["listCostUsd"] = costJSON(anyPriced, cost);
    row["costKnown"] = allPriced;
    if (!allPriced) {
      row["costNote"] = id == "gemini" ? "prompt/total tokens not reliably local; cost unknown"
                        : anyPriced    ? "partial \u2014 excludes sessions with no priced model"
                                       : "no priced tokens available; cost unknown";
      unknownCost.push_back(id);
    }
    row["models"] = std::move(models);
    if (auto q = quotas.find(id); q != quotas.end()) row["rateLimits"] = quotaOutJSON(q->second);
    doc["providers"].push_back(std::move(row));
    totalTokens = satAdd(totalTokens, tokens);
    totalResponses = satAdd(totalResponses, acc.responses);
    if (anyPriced) totalCost += cost;
  }
  for (const auto& [id, q] : quotas) {
    if (sums.provs.count(id)) continue;
    Presentation p = present(id);
    ordered_json row = providerRow(id, q.DisplayName.empty() ? p.displayName : q.DisplayName, p.color);
    row["sessions"] = 0;
    row["tokens"] = 0;
    row["listCostUsd"] = nullptr;
    row["costKnown"] = false;
    row["models"] = ordered_json::array();
    row["rateLimits"] = quotaOutJSON(q);
    doc["providers"].push_back(std::move(row));
  }
  totals["tokensHeadline"] = totalTokens;
  totals["responses"] = totalResponses;
  totals["listCostUsd"] = totalCost;
  mergeHermesUsage(doc, quotas, sums.days, now);

  totals["sessions"] = sums.considered;
  doc["sessionsTotal"] = sums.considered;
  totals["costReliable"] = unknownCost.empty();
  totals["providersWithUnknownCost"] = unknownCost.empty() ? ordered_json(nullptr) : ordered_json(unknownCost);
  // A sum that left unpriced tokens out says so, as every other cost does:
  // any row with tokens whose cost is not known (the Hermes rows included)
  // makes the grand total a lower bound.
  bool totalKnown = true;
  for (const auto& row : doc["providers"])
    if (row["tokens"].get<int64_t>() > 0 && !row["costKnown"].get<bool>()) totalKnown = false;
  totals["costKnown"] = totalKnown;

  doc["sessions"] = std::move(sessions);

  for (int n = sums.days - 1; n >= 0; --n) {
    std::string date = util::utcDay(now - std::chrono::hours(24) * n);
    ordered_json byProvider = ordered_json::object();
    int64_t dayTokens = 0;
    double dayCost = 0;
    bool dayKnown = true;
    for (const auto& [id, acc] : sums.provs) {
      auto d = acc.days.find(date);
      if (d == acc.days.end()) continue;
      // As the provider rows: the cost of the priced models, and whether
      // that is all of it. An unpriced model must not hide the others.
      const DocSums::DayAcc& day = d->second;
      byProvider[id] = ordered_json{
          {"tokens", day.tokens}, {"listCostUsd", costJSON(day.priced, day.cost)}, {"costKnown", !day.unknown}};
      dayTokens = satAdd(dayTokens, day.tokens);
      dayCost += day.cost;
      if (day.unknown) dayKnown = false;
    }
    ordered_json e;
    e["date"] = date;
    e["byProvider"] = std::move(byProvider);
    e["totalTokens"] = dayTokens;
    e["totalListCostUsd"] = dayCost;
    // The day's sum is of the priced providers only; false says that
    // unpriced tokens of that day are not in it (not that they cost $0).
    e["costKnown"] = dayKnown;
    doc["daily"].push_back(std::move(e));
  }
  doc["dataRange"] = ordered_json{{"first", tstr(sums.first)}, {"last", tstr(sums.last)}};
  if (sums.anyClaude)
    doc["warnings"].push_back("Claude $ is a list-price equivalent (Pro/Max subscription), not actual billed spend.");
  if (std::find(unknownCost.begin(), unknownCost.end(), "gemini") != unknownCost.end())
    doc["warnings"].push_back(
        "Gemini prompt/total tokens are context snapshots, not additive \u2014 cost shown as unknown.");
  return doc;
}

}  // namespace

namespace {

ordered_json buildDocWith(int days, std::string_view filter, const AggMap& cache, const pricingTable& pricing,
                          util::WallTime now, const std::map<std::string, quotaOut>& quotas) {
  DocSums sums(days, filter, pricing, now);
  sums.sessionRows.reserve(cache.size());
  std::vector<const fileAgg*> order;
  order.reserve(cache.size());
  for (const auto& [path, ap] : cache)
    if (ap) order.push_back(ap.get());
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + kAheadRecord < order.size()) prefetchBytes(order[i + kAheadRecord], sizeof(fileAgg));
    if (i + kAheadMaps < order.size()) prefetchMaps(*order[i + kAheadMaps]);
    sums.add(*order[i]);
  }
  sums.finish();
  ordered_json sessions = sums.sessionsJSON();
  return assembleUsageDoc(sums, std::move(sessions), pricing, now, quotas);
}

// The quota snapshots as the document shows them, with the key that tells
// documents built from other snapshots apart.
struct QuotaSnap {
  std::map<std::string, quotaOut> quotas;
  std::string key;
  // The first reset time still to come: a window shows as expired once it
  // has passed, so the snapshots are read again then.
  std::optional<util::WallTime> until;
};

// What a request works from: the price table, the published cache (null
// while none is ready) and whether it is due for a refresh.
struct DocInputs {
  std::shared_ptr<const pricingTable> prices;
  uint64_t pricingGeneration = 0;
  std::shared_ptr<const AggMap> cache;
  bool refresh = false;
  std::shared_ptr<const QuotaSnap> quotas;
  const pricingTable& pricing() const { return *prices; }
};

// The files a document depends on besides the cache (the price file, the
// quota snapshots) are read again only when the kernel reports a change to
// them (util::PathWatch) or a quota window's reset time has passed; a
// request otherwise reads neither, and shares the table in force.
struct DocFiles {
  std::mutex mu;
  util::PathWatch watch;
  std::shared_ptr<const QuotaSnap> quotas;
  std::shared_ptr<const pricingTable> prices;
  uint64_t pricesGeneration = 0;
};

DocFiles& docFiles() {
  static auto* f = new DocFiles;  // never destroyed: a seed may outlive main
  return *f;
}

std::vector<util::WatchedPath> docFilePaths() {
  std::vector<util::WatchedPath> out{util::WatchedPath::file(usagePricingPath())};
  for (const auto& d : quotaDirs()) out.push_back(util::WatchedPath::entries(d, "quota_", ".json"));
  return out;
}

std::string quotasKey(const std::map<std::string, quotaOut>& quotas);

std::shared_ptr<const QuotaSnap> readQuotaSnap() {
  auto q = std::make_shared<QuotaSnap>();
  q->quotas = loadQuotas();
  q->key = quotasKey(q->quotas);
  const util::WallTime now = util::now();
  for (const auto& [p, snap] : q->quotas)
    for (const auto& w : snap.Windows)
      if (auto t = util::parseRFC3339(w.ResetsAt); t && *t >= now && (!q->until || *t < *q->until)) q->until = *t;
  return q;
}

// Brings the price table (when `pricing`) and the quota snapshots up to
// date with their files; the snapshots in force.
std::shared_ptr<const QuotaSnap> docFileState(bool pricing) {
  DocFiles& f = docFiles();
  std::lock_guard lk(f.mu);
  const bool changed = f.watch.changed(docFilePaths());
  if (pricing) {
    UsageState& s = usageState();
    std::lock_guard slk(s.mu);
    // A state reset (tests) forgets the table: it is read again then.
    if (changed || s.pricing.generation == 0) loadPricingCached(s.pricing);
  }
  if (changed || !f.quotas || (f.quotas->until && util::now() > *f.quotas->until)) f.quotas = readQuotaSnap();
  return f.quotas;
}

// The price table in force, brought up to date, and with `published` the
// published cache.
DocInputs pricedInputs(bool published) {
  DocInputs in;
  in.quotas = docFileState(true);
  UsageState& s = usageState();
  DocFiles& f = docFiles();
  std::lock_guard lk(f.mu);
  std::lock_guard slk(s.mu);
  // A table is copied once for all the requests it answers.
  if (!f.prices || f.pricesGeneration != s.pricing.generation) {
    f.prices = std::make_shared<const pricingTable>(s.pricing.table);
    f.pricesGeneration = s.pricing.generation;
  }
  in.prices = f.prices;
  in.pricingGeneration = s.pricing.generation;
  if (published) in.cache = s.cache;
  return in;
}

DocInputs takeDocInputs() {
  UsageState& s = usageState();
  // Brought up to date while the saved cache may still be being read.
  DocInputs in = pricedInputs(false);
  seedUsageCache();
  std::lock_guard lk(s.mu);
  if (s.ready && s.cache) {
    in.refresh = claimUsageRebuildLocked(s, false);
    in.cache = s.cache;
  } else {
    in.refresh = claimUsageRebuildLocked(s, true);
  }
  return in;
}

// A due refresh starts once the answer is built, on every way out: its walk
// of the transcript folders takes several threads, and the answer (from the
// cache at hand either way) need not share the processors with it.
struct RefreshAfter {
  bool due;
  ~RefreshAfter() {
    if (due) launchUsageRebuild();
  }
};

// The document of one cache, query, price table, day and set of quota
// snapshots, encoded once: everything in it but the time it is answered
// ("generated", its first member) stays the same until one of those
// changes, and requests come far more often than any of them does.
struct EncodedDoc {
  std::weak_ptr<const AggMap> cache;
  const AggMap* cacheId = nullptr;
  int days = 0;
  std::string filter;
  uint64_t pricingGeneration = 0;
  std::string day;
  std::string quotas;
  std::string tail;         // the encoding after the "generated" value, newline included
  std::string tailDeflate;  // the tail as raw deflate blocks, the last one final
  uLong tailCrc = 0;
  // The whole body of the second last answered, plain and gzip: every
  // request within that second is sent these very bytes.
  struct Body {
    std::string stamp;
    std::shared_ptr<const std::string> bytes;
  };
  mutable std::mutex bodyMu;
  mutable Body bodies[2];
};

constexpr std::string_view kGeneratedOpen = R"({"generated":")";
constexpr size_t kKeptDocs = 8;

struct EncodedDocs {
  std::mutex mu;     // the list
  std::mutex build;  // one build at a time: a burst of requests builds once
  std::vector<std::shared_ptr<const EncodedDoc>> docs;
};

EncodedDocs& encodedDocs() {
  static auto* d = new EncodedDocs;  // never destroyed: a seed may outlive main
  return *d;
}

std::string quotasKey(const std::map<std::string, quotaOut>& quotas) {
  std::string k;
  for (const auto& [p, q] : quotas) k += p + '\n' + quotaOutJSON(q).dump() + '\n';
  return k;
}

std::shared_ptr<const EncodedDoc> findEncoded(const AggMap* cache, int days, std::string_view filter,
                                              uint64_t pricingGeneration, const std::string& day,
                                              const std::string& quotas) {
  EncodedDocs& d = encodedDocs();
  std::lock_guard lk(d.mu);
  std::erase_if(d.docs, [](const auto& e) { return e->cache.expired(); });
  for (const auto& e : d.docs)
    if (e->cacheId == cache && e->days == days && e->filter == filter && e->pricingGeneration == pricingGeneration &&
        e->day == day && e->quotas == quotas)
      return e;
  return nullptr;
}

// One piece of a raw deflate stream: `in` compressed with `window` (the
// bytes just before it) as what its matches may reach back into. A piece
// before the last ends on a byte boundary with no final block, so the pieces
// joined in order are one stream.
void deflatePiece(std::string_view in, std::string_view window, bool last, std::string& out) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflate");
  if (!window.empty() && deflateSetDictionary(&z, (const Bytef*)window.data(), (uInt)window.size()) != Z_OK) {
    deflateEnd(&z);
    throw std::runtime_error("deflate");
  }
  char chunk[1 << 16];
  z.next_in = (Bytef*)in.data();
  z.avail_in = (uInt)in.size();
  int rc;
  do {
    z.next_out = (Bytef*)chunk;
    z.avail_out = sizeof chunk;
    rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
  } while (last ? rc == Z_OK : rc == Z_OK && z.avail_out == 0);
  // A flush that had filled the buffer exactly has nothing left to give.
  if (!last && rc == Z_BUF_ERROR && z.avail_in == 0) rc = Z_OK;
  deflateEnd(&z);
  if (rc != (last ? Z_STREAM_END : Z_OK)) throw std::runtime_error("deflate");
}

// The document's text after its time ("generated", its first member, left
// empty) and that text as raw deflate blocks, the last one final. Its
// session rows, nearly all of its bytes, are written in parts on several
// threads; each part is deflated on its thread as soon as it and the text
// before it are written (its matches may reach 32 KiB back, as deflate's
// own would), so the compression follows the writing rather than waiting
// for all of it. The text is util::jsonEncode's.
struct EncodedTail {
  std::string text, deflated;
  uLong crc = 0;
};

EncodedTail encodeTail(const ordered_json& doc) {
  constexpr size_t kRowsPerPart = 64, kWindow = 32 << 10;
  if (!doc.is_object() || doc.empty() || doc.begin().key() != "generated" || *doc.begin() != "")
    throw std::runtime_error("usage document without its empty time first");
  const auto sessions = doc.find("sessions");
  const ordered_json* rows = sessions != doc.end() && sessions->is_array() ? &*sessions : nullptr;
  const size_t n = rows ? rows->size() : 0;
  const size_t parts = n < 2 * kRowsPerPart ? 1 : std::min<size_t>({usageProcessors(), 4, n / kRowsPerPart});
  // The members around the rows, written here: "before" ends with the rows'
  // opening bracket, "after" starts with their closing one.
  std::string before, after;
  std::string* into = &before;
  for (auto it = std::next(doc.begin()); it != doc.end(); ++it) {
    *into += ',';
    *into += util::jsonQuote(it.key());
    *into += ':';
    if (rows && it == sessions) {
      *into += '[';
      into = &after;
      *into += ']';
    } else {
      *into += util::jsonEncode(*it);
    }
  }
  after += "}\n";
  std::vector<std::string> texts(parts), deflated(parts);
  std::vector<uLong> crcs(parts);
  // Per part: 0 while it is written, 1 once it is, 2 when it failed.
  std::unique_ptr<std::atomic<int>[]> written(new std::atomic<int>[parts]());
  runInParts(parts, [&](size_t part) {
    std::string& text = texts[part];
    try {
      if (part == 0) text = std::move(before);
      for (size_t i = n * part / parts; i < n * (part + 1) / parts; ++i) {
        if (i > 0) text += ',';
        text += util::jsonEncode((*rows)[i]);
      }
      if (part + 1 == parts) text += after;
    } catch (...) {
      written[part].store(2, std::memory_order_release);
      written[part].notify_all();
      throw;
    }
    written[part].store(1, std::memory_order_release);
    written[part].notify_all();
    // The window: the last 32 KiB of the parts before this one.
    std::string window;
    for (size_t j = part; j-- > 0 && window.size() < kWindow;) {
      written[j].wait(0, std::memory_order_acquire);
      if (written[j].load(std::memory_order_acquire) != 1) return;  // its failure is thrown
      const std::string& t = texts[j];
      const size_t take = std::min(t.size(), kWindow - window.size());
      window.insert(0, t, t.size() - take, take);
    }
    deflatePiece(text, window, part + 1 == parts, deflated[part]);
    crcs[part] = crc32(0, (const Bytef*)text.data(), (uInt)text.size());
  });
  EncodedTail out;
  size_t textBytes = 0, deflatedBytes = 0;
  for (size_t i = 0; i < parts; ++i) {
    textBytes += texts[i].size();
    deflatedBytes += deflated[i].size();
  }
  out.text.reserve(textBytes);
  out.deflated.reserve(deflatedBytes);
  for (size_t i = 0; i < parts; ++i) {
    out.crc = i == 0 ? crcs[0] : crc32_combine(out.crc, crcs[i], (z_off_t)texts[i].size());
    out.text += texts[i];
    out.deflated += deflated[i];
  }
  return out;
}

std::shared_ptr<const EncodedDoc> encodeDoc(const DocInputs& in, int days, std::string_view filter, util::WallTime now,
                                            const std::map<std::string, quotaOut>& quotas, std::string day,
                                            std::string quotasText) {
  std::optional<ordered_json> doc;
  if (auto first = takeFirstDoc(in.cache.get(), days, filter, in.pricingGeneration, now))
    doc = assembleUsageDoc(*first->sums, std::move(first->sessions), in.pricing(), now, quotas);
  else doc = buildDocWith(days, filter, *in.cache, in.pricing(), now, quotas);
  (*doc)["generated"] = "";
  EncodedTail tail = encodeTail(*doc);
  auto e = std::make_shared<EncodedDoc>();
  e->cache = in.cache;
  e->cacheId = in.cache.get();
  e->days = days;
  e->filter = filter;
  e->pricingGeneration = in.pricingGeneration;
  e->day = std::move(day);
  e->quotas = std::move(quotasText);
  e->tail = std::move(tail.text);
  e->tailDeflate = std::move(tail.deflated);
  e->tailCrc = tail.crc;
  return e;
}

std::shared_ptr<const EncodedDoc> encodedDoc(const DocInputs& in, int days, std::string_view filter,
                                             util::WallTime now) {
  const QuotaSnap& q = *in.quotas;
  std::string day = util::utcDay(now);
  const AggMap* id = in.cache.get();
  if (auto e = findEncoded(id, days, filter, in.pricingGeneration, day, q.key)) return e;
  EncodedDocs& d = encodedDocs();
  std::lock_guard building(d.build);
  if (auto e = findEncoded(id, days, filter, in.pricingGeneration, day, q.key)) return e;
  auto e = encodeDoc(in, days, filter, now, q.quotas, std::move(day), q.key);
  std::lock_guard lk(d.mu);
  if (d.docs.size() >= kKeptDocs) d.docs.erase(d.docs.begin());
  d.docs.push_back(e);
  return e;
}

void appendLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back((char)((v >> (8 * i)) & 0xff));
}

// One gzip member: the head (the time, written now) as a stored block, then
// the tail deflated in advance, which references nothing before it.
std::string gzipBody(const EncodedDoc& e, std::string_view head) {
  std::string out;
  out.reserve(10 + 5 + head.size() + e.tailDeflate.size() + 8);
  out.append("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  const uint16_t n = (uint16_t)head.size();
  out.push_back('\0');  // not the last block; stored
  out.push_back((char)(n & 0xff));
  out.push_back((char)(n >> 8));
  out.push_back((char)(~n & 0xff));
  out.push_back((char)((uint16_t)~n >> 8));
  out.append(head);
  out.append(e.tailDeflate);
  const uLong crc =
      crc32_combine(crc32(0, (const Bytef*)head.data(), (uInt)head.size()), e.tailCrc, (z_off_t)e.tail.size());
  appendLE32(out, (uint32_t)crc);
  appendLE32(out, (uint32_t)(head.size() + e.tail.size()));
  return out;
}

// The file the default document of the saved cache is kept in, beside it:
// after a restart it answers the first request while the cache itself is
// still being read. One header line says what it was built from, then the
// encoding after the time, then that encoding deflated.
constexpr int kSavedDocVersion = 1;

// What the saved cache file is: its identity changes with every save.
struct CacheFileId {
  int64_t size = 0, mtimeNs = 0, inode = 0, device = 0;
  bool operator==(const CacheFileId&) const = default;
};

std::optional<CacheFileId> cacheFileId() {
  struct stat st {};
  if (::stat(usageCachePath().c_str(), &st) != 0) return std::nullopt;
  return CacheFileId{(int64_t)st.st_size, (int64_t)st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec,
                     (int64_t)st.st_ino, (int64_t)st.st_dev};
}

// A document read back from the file: it holds while the price table, the
// day and the quota snapshots are those it was built with.
struct SavedDoc {
  std::shared_ptr<const EncodedDoc> doc;
  std::string pricingRaw;
  bool pricingValid = false;
};

struct SavedDocs {
  std::mutex mu;
  std::shared_ptr<const SavedDoc> offered;  // read at start, until the seed is done
  std::string lastHeader;                   // of the last file written
};

SavedDocs& savedDocs() {
  static auto* d = new SavedDocs;  // never destroyed: a seed may outlive main
  return *d;
}

ordered_json savedDocHeader(const EncodedDoc& e, const CacheFileId& id, const pricingTable& pricing) {
  return ordered_json{{"version", kSavedDocVersion},
                      {"cacheSize", id.size},
                      {"cacheMTime", id.mtimeNs},
                      {"cacheInode", id.inode},
                      {"cacheDevice", id.device},
                      {"days", e.days},
                      {"filter", e.filter},
                      {"day", e.day},
                      {"quotas", e.quotas},
                      {"pricing", pricing.raw},
                      {"pricingValid", pricing.rawValid},
                      {"tail", e.tail.size()},
                      {"deflate", e.tailDeflate.size()},
                      {"crc", e.tailCrc},
                      {"deflateCrc", crc32(0, (const Bytef*)e.tailDeflate.data(), (uInt)e.tailDeflate.size())}};
}

}  // namespace

std::string usageDocumentPath() { return util::joinPath(util::baseStateDir(), "usage_document.bin"); }

std::optional<std::string> saveUsageDocument(const std::shared_ptr<const AggMap>& cache, bool flushFolder) {
  if (!cache) return std::nullopt;
  const auto id = cacheFileId();
  if (!id) return std::nullopt;
  DocInputs in = pricedInputs(false);
  in.cache = cache;
  auto e = encodedDoc(in, kDefaultUsageDays, "", util::now());
  std::string header = util::jsonEncode(savedDocHeader(*e, *id, in.pricing()));
  SavedDocs& d = savedDocs();
  {
    std::lock_guard lk(d.mu);
    if (header == d.lastHeader) return std::nullopt;
  }
  std::string text = header + "\n";
  text += e->tail;
  text += e->tailDeflate;
  const std::string path = usageDocumentPath();
  // Not flushed before it is renamed into place: the reader checks it whole
  // (the cache file it was built from, the size and checksum of each part),
  // so a copy the disk kept only part of after a crash is not used, and the
  // next save writes it again. A flush here would delay the end of every
  // rebuild's save for a file that only speeds up one request.
  auto f = util::StagedFile::write(path, text, 0600, false);
  if (!f || !f->commit()) return std::nullopt;
  if (flushFolder) util::syncFolder(util::dirName(path));
  std::lock_guard lk(d.mu);
  d.lastHeader = std::move(header);
  return path;
}

bool offerSavedUsageDocument() {
  auto bytes = util::readFile(usageDocumentPath(), 256u << 20);
  const auto id = cacheFileId();
  if (!bytes || !id) return false;
  const size_t nl = bytes->find('\n');
  if (nl == std::string::npos) return false;
  const json h = util::jsonParse(std::string_view(*bytes).substr(0, nl));
  auto num = [&](const char* k) -> std::optional<int64_t> {
    auto it = h.is_object() ? h.find(k) : h.end();
    if (it == h.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
  };
  auto text = [&](const char* k) -> std::optional<std::string> {
    auto it = h.is_object() ? h.find(k) : h.end();
    if (it == h.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto version = num("version"), size = num("cacheSize"), mtime = num("cacheMTime"), inode = num("cacheInode"),
             device = num("cacheDevice"), days = num("days"), tail = num("tail"), deflated = num("deflate"),
             crc = num("crc"), deflateCrc = num("deflateCrc");
  const auto filter = text("filter"), day = text("day"), quotas = text("quotas"), pricing = text("pricing");
  auto valid = h.is_object() ? h.find("pricingValid") : h.end();
  if (version != kSavedDocVersion || !size || !mtime || !inode || !device || !days || !tail || !deflated || !crc ||
      !deflateCrc || !filter || !day || !quotas || !pricing || valid == h.end() || !valid->is_boolean())
    return false;
  // Built from another save of the cache (or none): not the cache the seed reads.
  if (!(CacheFileId{*size, *mtime, *inode, *device} == *id)) return false;
  if (*tail < 0 || *deflated < 0 || (uint64_t)*tail + (uint64_t)*deflated != bytes->size() - nl - 1) return false;
  auto e = std::make_shared<EncodedDoc>();
  e->days = (int)*days;
  e->filter = *filter;
  e->day = *day;
  e->quotas = *quotas;
  e->tail = bytes->substr(nl + 1, (size_t)*tail);
  e->tailDeflate = bytes->substr(nl + 1 + (size_t)*tail);
  e->tailCrc = (uLong)*crc;
  // Both parts as they were written: a damaged one is no answer.
  if (crc32(0, (const Bytef*)e->tail.data(), (uInt)e->tail.size()) != e->tailCrc ||
      crc32(0, (const Bytef*)e->tailDeflate.data(), (uInt)e->tailDeflate.size()) != (uLong)*deflateCrc)
    return false;
  auto saved = std::make_shared<SavedDoc>();
  saved->doc = std::move(e);
  saved->pricingRaw = *pricing;
  saved->pricingValid = valid->get<bool>();
  SavedDocs& d = savedDocs();
  std::lock_guard lk(d.mu);
  d.offered = std::move(saved);
  return true;
}

void dropSavedUsageDocument() {
  std::shared_ptr<const SavedDoc> old;
  SavedDocs& d = savedDocs();
  std::lock_guard lk(d.mu);
  old = std::move(d.offered);
}

std::optional<std::string> savedUsageBody(int days, std::string_view provider, bool gzip) {
  std::shared_ptr<const SavedDoc> saved;
  {
    SavedDocs& d = savedDocs();
    std::lock_guard lk(d.mu);
    saved = d.offered;
  }
  if (!saved || days != saved->doc->days || provider != saved->doc->filter) return std::nullopt;
  const auto quotas = docFileState(true);
  {
    UsageState& s = usageState();
    std::lock_guard lk(s.mu);
    if (s.pricing.table.raw != saved->pricingRaw || s.pricing.table.rawValid != saved->pricingValid)
      return std::nullopt;
  }
  const util::WallTime now = util::now();
  if (util::utcDay(now) != saved->doc->day || quotas->key != saved->doc->quotas) return std::nullopt;
  std::string head = std::string(kGeneratedOpen) + util::rfc3339(now) + '"';
  if (gzip) return gzipBody(*saved->doc, head);
  return head + saved->doc->tail;
}

ordered_json buildUsageDoc(int days, std::string_view filter, bool building, const AggMap* cache,
                           const pricingTable& pricing, util::WallTime now) {
  if (building || !cache) return docHead(days, building, pricing, now);
  return buildDocWith(days, filter, *cache, pricing, now, loadQuotas());
}

ordered_json scanUsage(int days, std::string_view provider) {
  DocInputs in = takeDocInputs();
  RefreshAfter startAfter{in.refresh};
  // Published maps are never changed, so the document is built from this
  // snapshot without the lock and concurrent requests do not queue.
  const util::WallTime now = util::now();
  if (in.cache)
    if (auto first = takeFirstDoc(in.cache.get(), days, provider, in.pricingGeneration, now))
      return assembleUsageDoc(*first->sums, std::move(first->sessions), in.pricing(), now, loadQuotas());
  return buildUsageDoc(days, provider, !in.cache, in.cache.get(), in.pricing(), now);
}

namespace {

// The body of `e` answered at `stamp` (the "generated" time), made once for
// all the requests answered within that second.
std::shared_ptr<const std::string> bodyAt(const EncodedDoc& e, std::string stamp, bool gzip) {
  EncodedDoc::Body& slot = e.bodies[gzip ? 1 : 0];
  std::lock_guard lk(e.bodyMu);
  if (slot.bytes && slot.stamp == stamp) return slot.bytes;
  const std::string head = std::string(kGeneratedOpen) + stamp + '"';
  std::string body;
  if (gzip) body = gzipBody(e, head);
  else {
    body.reserve(head.size() + e.tail.size());
    body = head;
    body += e.tail;
  }
  slot.bytes = std::make_shared<const std::string>(std::move(body));
  slot.stamp = std::move(stamp);
  return slot.bytes;
}

}  // namespace

std::shared_ptr<const std::string> sharedUsageBody(int days, std::string_view provider, bool gzip) {
  // Right after a start the saved document answers while the saved cache is
  // still being read, and the refresh this request is due follows the read.
  if (days == kDefaultUsageDays && provider.empty() && !awaitSeedOrSavedDocument())
    if (auto body = savedUsageBody(days, provider, gzip)) {
      refreshOnceSeeded();
      return std::make_shared<const std::string>(std::move(*body));
    }
  DocInputs in = takeDocInputs();
  RefreshAfter startAfter{in.refresh};
  const util::WallTime now = util::now();
  if (!in.cache) {
    std::string body = util::jsonEncode(docHead(days, true, in.pricing(), now)) + "\n";
    return std::make_shared<const std::string>(gzip ? net::gzipCompress(body) : std::move(body));
  }
  return bodyAt(*encodedDoc(in, days, provider, now), util::rfc3339(now), gzip);
}

std::string usageBody(int days, std::string_view provider, bool gzip) { return *sharedUsageBody(days, provider, gzip); }

void warmUsageBody() {
  const DocInputs in = pricedInputs(true);
  if (in.cache) (void)encodedDoc(in, kDefaultUsageDays, "", util::now());
}

void handleUsage(net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "GET")) return;
  int days = clampDays(r.query("days"), 30, 1, 365);
  std::string provider(util::trimSpace(r.query("provider")));
  auto enc = r.headers.values("Accept-Encoding");
  const bool gzip = !enc.empty() && enc[0].find("gzip") != std::string::npos;
  std::shared_ptr<const std::string> body;
  try {
    body = sharedUsageBody(days, provider, gzip);
  } catch (const std::exception&) {
    net::httpError(w, "internal error", 500);
    return;
  }
  w.header().set("Content-Type", "application/json");
  if (gzip) w.header().set("Content-Encoding", "gzip");
  w.header().add("Vary", "Accept-Encoding");
  w.writeShared(std::move(body));
}

}  // namespace usage
