#pragma once
// The process-wide usage cache: one fileAgg per transcript on this PC, kept
// up to date by rebuilds that requests start (one at a time), saved to
// "usage_cache.json" and resumed from "usage_watermarks.json" after restarts.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "usage/file_agg.hpp"
#include "usage/message_claims.hpp"
#include "usage/pricing.hpp"
#include "usage/watermark.hpp"
#include "util/clock.hpp"

namespace usage {

// Published maps are immutable: a rebuild reads the ones it took at its start
// without the lock, so every writer installs a changed copy instead.
using AggMap = std::map<std::string, std::shared_ptr<const fileAgg>>;

struct scanRoot {
  std::string provider;
  std::string dir;
  // Whether a file (base name, full path) belongs to this root.
  std::function<bool(std::string_view name, std::string_view path)> match;
};

// The first non-empty entry of QUORVEL_BETA_USAGE_ROOTS (split at ";" and
// ","), else the home folder; "" when neither is known.
std::string usageHome();
// Claude Code, Codex and Gemini CLI roots under the usage home.
std::vector<scanRoot> usageRoots();

std::string usageCachePath();
bool persistUsageCache(const AggMap& m);
// Records already written out (appendFileAggJSON's text), by the record they
// were written from: a rebuild writes each one it scans on the scan's
// thread, so its save copies them instead of encoding them all at its end.
// The key holds its record, so no other record can come to share the address.
using RecordTexts = std::unordered_map<std::shared_ptr<const fileAgg>, std::string>;
// The file's text (its form: usage_cache_file.hpp); a record found in
// `written` is copied from there.
std::string encodeUsageCache(const AggMap& m, const RecordTexts* written = nullptr);

struct IncrementalResult {
  std::shared_ptr<const fileAgg> agg;
  std::shared_ptr<const usageWatermark> wm;
  bool resumed = false;
  size_t released = 0;  // claims the file gave up before a full scan
};
// Resumes the file from `old` when the watermark proves its old bytes
// unchanged; otherwise (or when the resumed scan fails) scans it in full.
// With `claims`, a message counts only in the file that claimed it; a full
// scan first gives up what the file held, since its bytes may have changed.
// Without `wantMark` the result carries no resume point.
IncrementalResult parseUsageFileIncremental(std::string_view provider, const std::string& path, int64_t mtimeNs,
                                            int64_t size, const usageWatermark* old, messageClaims* claims = nullptr,
                                            bool wantMark = true);

// Everything guarded by the usage lock `mu`.
struct UsageState {
  std::mutex mu;
  std::shared_ptr<const AggMap> cache;             // null until ready
  std::shared_ptr<const WatermarkMap> watermarks;  // null until loaded
  bool watermarksLoaded = false;
  bool ready = false;
  bool building = false;
  std::optional<util::WallTime> lastBuild;
  PricingCache pricing;
  // The installed maps are what the two files hold: an unchanged rebuild
  // need not write them again.
  bool cacheOnDisk = false;
  bool watermarksOnDisk = false;
  // Which transcript counted each Claude message; only rebuilds (one at a
  // time) and the saver touch it, through its own lock.
  std::shared_ptr<messageClaims> claims;
  bool claimsLoaded = false;
  // No claims were on disk: the Claude records of the cache were counted
  // without them, so the next rebuild scans those transcripts again.
  bool claimsFresh = false;
  // Saves of published maps still running (they follow the publishing).
  int persisting = 0;
  std::condition_variable idle;  // notified when a rebuild or a save ends
};

// The process's usage state (never destroyed: a rebuild may outlive main).
UsageState& usageState();

// The processors this process may run on (at least one).
unsigned usageProcessors();

// Loads "usage_cache.json" as the cache when none is ready; once per process.
// When startUsageSeed already runs it, waits (briefly) for it instead.
void seedUsageCache();
// Starts that load on a thread of its own (at server start), so that the
// first request finds the cache ready.
void startUsageSeed();

// For a request that may be answered by the saved document: starts the
// seed when none ran and waits until it is done or has offered that
// document; whether it is done.
bool awaitSeedOrSavedDocument();
// A refresh for a request answered before the seed was done: started now
// when it is done and one is due, else once it is.
void refreshOnceSeeded();

// Saves the published maps the files do not hold yet, on this thread, in
// turn with the saves that follow rebuilds.
void saveUsageCaches();

// One full refresh of the cache. Runs on the thread that calls it.
void rebuildUsage();

// With the usage lock held: starts a rebuild on its own thread unless one is
// running. Returns whether one was started.
bool startUsageRebuildLocked(UsageState& s);

// With the usage lock held: starts a rebuild when none runs and the cache is
// missing or (unless `onlyWhenMissing`) older than 30 s.
bool refreshUsageIfDueLocked(UsageState& s, bool onlyWhenMissing);

// The same decision, for a caller that starts the rebuild later: when one
// is due, marks it as running (no other starts meanwhile) and returns true;
// the caller then calls launchUsageRebuild, without the lock.
bool claimUsageRebuildLocked(UsageState& s, bool onlyWhenMissing);
void launchUsageRebuild();

// Waits until no rebuild runs and no save of its result; false on timeout.
bool waitUsageIdle(std::chrono::milliseconds timeout);

// Tests: forget everything (waits for a running rebuild first).
void resetUsageStateForTest();
void resetUsageSeedForTest();

}  // namespace usage
