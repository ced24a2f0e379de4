#include "ops/janitor.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <tuple>

#include <simdjson.h>

#include "identity/audit.hpp"
#include "identity/devices.hpp"
#include "net/event_loop.hpp"
#include "net/ticker.hpp"
#include "ops/janitor_hooks.hpp"
#include "session/run_ledger.hpp"
#include "util/files.hpp"
#include "util/json_read.hpp"
#include "util/ledger.hpp"
#include "util/log.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"
#include "util/thread_guard.hpp"
#include "util/timefmt.hpp"

namespace ops {
namespace {

using namespace std::chrono_literals;

constexpr auto kRevokeAge = std::chrono::hours(24 * 7);
constexpr auto kForgetAge = std::chrono::hours(24 * 30);
constexpr auto kLeaseMaxAge = std::chrono::hours(24);
constexpr auto kContextMaxAge = std::chrono::hours(48);
constexpr auto kLedgerMaxAge = std::chrono::seconds(std::chrono::hours(24 * 90));
constexpr auto kSpillMaxAge = std::chrono::seconds(std::chrono::hours(24 * 30));

const char* const kJanitorAddr = "janitor";

// A line is dropped only when it is a JSON object whose `key` member is a
// non-empty text naming a real time before the cutoff; anything else stays.
// The ledger lock is held while a ledger is read and judged, so lines are
// judged with simdjson's validating parser (a DOM parse per line with
// nlohmann held appends back about 30 times longer).
bool lineTooOld(simdjson::dom::parser& parser, std::string_view line, const std::string& key, util::WallTime cutoff) {
  simdjson::dom::element doc;
  if (parser.parse(line.data(), line.size()).get(doc)) return false;
  simdjson::dom::object obj;
  if (doc.get_object().get(obj)) return false;
  // The last of duplicate members counts, as with every other reader here.
  std::optional<std::string_view> value;
  bool found = false;
  for (auto field : obj) {
    if (field.key != key) continue;
    found = true;
    std::string_view s;
    value = field.value.get_string().get(s) ? std::nullopt : std::optional<std::string_view>(s);
  }
  if (!found || !value || value->empty()) return false;
  auto t = util::parseRFC3339(*value);
  if (!t || t->time_since_epoch().count() == 0) return false;
  return *t < cutoff;
}

void sweepDevices(const identity::Stores& stores, util::WallTime now) {
  auto& h = janitorHooks();
  auto r = stores.devices->Sweep(now, kRevokeAge, kForgetAge);
  if (!r.err) util::logf("janitor: device sweep: %s", r.err.error().c_str());
  for (const auto& id : r.revoked) {
    if (h.disableDeviceLease) h.disableDeviceLease(id);
    if (h.resolveDevice) h.resolveDevice(id, "deny");
    stores.audit->record("device.expire", id, kJanitorAddr);
  }
  for (const auto& id : r.deleted) stores.audit->record("device.forget", id, kJanitorAddr);
}

// One step must never stop the next: whatever escapes it is logged.
template <class F>
void step(const char* name, F&& f) {
  try {
    f();
  } catch (const std::exception& e) { util::logf("janitor: %s: %s", name, e.what()); } catch (...) {
    util::logf("janitor: %s: unknown failure", name);
  }
}

}  // namespace

bool leaseExpired(int64_t ts, util::WallTime now) {
  if (ts <= 0) return true;
  return util::fromUnixSeconds(ts) < now - kLeaseMaxAge;
}

int sweepDeviceLeases(util::WallTime now) {
  auto& h = janitorHooks();
  if (!h.sweepDeviceLeases) return 0;
  return h.sweepDeviceLeases([now](int64_t ts) { return leaseExpired(ts, now); });
}

int sweepSessionState(util::WallTime now) {
  std::string dir = util::joinPath(util::baseStateDir(), "sessionstate");
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::vector<std::string> victims;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with("ctx_") || !name.ends_with(".json")) continue;
    std::string path = util::joinPath(dir, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    auto mtime = util::WallTime(std::chrono::duration_cast<util::WallTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (now - mtime >= kContextMaxAge) victims.push_back(std::move(path));
  }
  ::closedir(d);
  int n = 0;
  for (const auto& p : victims)
    if (::unlink(p.c_str()) == 0) ++n;
  return n;
}

int sweepJSONLFile(const std::string& path, const std::string& key, util::WallTime cutoff) {
  simdjson::dom::parser parser;
  std::ignore = parser.allocate(64u << 10, util::kJsonMaxDepth);  // nesting as any outside JSON
  return util::rewriteLedger(path, [&](std::string_view line) { return !lineTooOld(parser, line, key, cutoff); });
}

int sweepLedgerAge(const std::string& path, const std::string& key, util::WallTime now, std::chrono::seconds maxAge) {
  if (path.empty()) return 0;
  util::WallTime cutoff = now - maxAge;
  std::string older = util::rotatedLedgerPath(path);
  int n = std::max(0, sweepJSONLFile(older, key, cutoff));
  int current = sweepJSONLFile(path, key, cutoff);
  // Rotated during its sweep: its lines are in the older generation now.
  if (current < 0) current = std::max(0, sweepJSONLFile(older, key, cutoff));
  return n + current;
}

int sweepUsageCache() {
  auto& h = janitorHooks();
  if (!h.usageTranscriptPaths || !h.usageDropVanished) return 0;
  std::vector<std::string> paths = h.usageTranscriptPaths();
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::vector<std::string> vanished;
  for (const auto& p : paths) {
    struct stat st;
    // Only a path the file system reports as missing goes; a folder we may
    // not enter (or any other error) keeps its entry.
    if (::stat(p.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) vanished.push_back(p);
  }
  if (vanished.empty()) return 0;
  return h.usageDropVanished(vanished);
}

void janitorOnce(const identity::Stores& stores, util::WallTime now) {
  step("devices", [&] { sweepDevices(stores, now); });
  step("leases", [&] { sweepDeviceLeases(now); });
  step("sessionstate", [&] { sweepSessionState(now); });
  auto& h = janitorHooks();
  step("run ledger", [&] { sweepLedgerAge(session::runLedgerPath(), "ts", now, kLedgerMaxAge); });
  step("quota history", [&] {
    if (h.quotaHistoryPath) sweepLedgerAge(h.quotaHistoryPath(), "ts", now, kLedgerMaxAge);
  });
  step("audit spill", [&] { sweepLedgerAge(stores.audit->spillPath(), "created", now, kSpillMaxAge); });
  step("usage cache", [&] { sweepUsageCache(); });
}

struct JanitorSchedule::State {
  std::atomic<int> runs{0};
  std::shared_ptr<net::Ticker> ticker;
};

JanitorSchedule::JanitorSchedule(identity::StoresPtr stores, std::chrono::milliseconds firstDelay,
                                 std::chrono::milliseconds interval)
    : st_(std::make_shared<State>()) {
  // The state goes with the ticker's runs, which may outlive this object
  // when it is stopped from inside one.
  st_->ticker =
      net::Ticker::start(net::LoopPool::shared().bulk(), firstDelay,
                         [s = std::weak_ptr<State>(st_), stores = std::move(stores), interval]() -> net::Ticker::Next {
                           step("sweep", [&] { janitorOnce(*stores, util::now()); });
                           if (auto st = s.lock()) st->runs.fetch_add(1);
                           return interval;
                         });
}

JanitorSchedule::~JanitorSchedule() { st_->ticker->stop(); }

int JanitorSchedule::runs() const { return st_->runs.load(); }

// The process's janitor. Lives as long as the process: never stopped at
// exit, where a sweep in progress would only delay the shutdown. The pointer
// has external linkage so the compiler cannot drop the store that keeps the
// schedule reachable (a function-local static that is never read can be
// optimised away, and the leak checker then reports it).
JanitorSchedule* processJanitor = nullptr;

void startJanitor(identity::StoresPtr stores) {
  static std::once_flag once;
  std::call_once(
      once, [&] { processJanitor = new JanitorSchedule(std::move(stores), kJanitorFirstDelay, kJanitorInterval); });
}

}  // namespace ops
