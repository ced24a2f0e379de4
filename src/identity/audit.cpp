#include "identity/audit.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "net/event_loop.hpp"
#include "net/ticker.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/ledger.hpp"
#include "util/lines.hpp"
#include "util/log.hpp"
#include "util/statepaths.hpp"
#include "util/store_file.hpp"
#include "util/strings.hpp"
#include "util/thread_guard.hpp"
#include "util/timefmt.hpp"

namespace identity {
namespace {

constexpr size_t kAuditMax = 500;
constexpr auto kFlushEvery = std::chrono::seconds(30);

}  // namespace

struct AuditLog::State {
  explicit State(std::string p) : path(std::move(p)) {}
  const std::string path;

  // One in-memory entry. `seq` orders this process's own entries; `saved`
  // says that the entry is already in the audit file (loaded from it, or
  // written by this process), so a save never writes it twice.
  struct Item {
    auditEntry e;
    uint64_t seq = 0;
    bool saved = false;
  };

  std::mutex initMu;  // held while the first load runs
  bool loaded = false;

  std::mutex mu;  // the audit lock: in-memory work only
  std::vector<Item> log;
  bool dirty = false;
  uint64_t nextSeq = 0;
  // Saved entries that left the window (spilled) and must leave the file at
  // the next save.
  std::vector<auditEntry> spilledSaved;

  std::mutex saveMu;  // serialises saves and erases of this process

  std::mutex loopMu;
  std::shared_ptr<net::Ticker> flusher;  // (loopMu)
};

namespace {

using AuditState = AuditLog::State;
using AuditItem = AuditState::Item;

ordered_json entryJSON(const auditEntry& e) {
  ordered_json o;
  o["action"] = e.Action;
  o["detail"] = e.Detail;
  if (!e.IP.empty()) o["ip"] = e.IP;
  o["created"] = e.Created;
  return o;
}

std::optional<auditEntry> entryFrom(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auditEntry e;
  try {
    auto get = [&](const char* k) -> std::string {
      auto it = v.find(k);
      if (it == v.end() || it->is_null()) return "";
      return it->get<std::string>();
    };
    e.Action = get("action");
    e.Detail = get("detail");
    e.IP = get("ip");
    e.Created = get("created");
  } catch (const std::exception&) { return std::nullopt; }
  return e;
}

// The audit file as a list; nullopt when it is missing. A damaged file is
// moved aside (logged): its readable entries are returned and `damaged` set.
std::optional<std::vector<auditEntry>> readAuditFile(const std::string& path, bool* damaged = nullptr) {
  std::vector<auditEntry> out;
  util::StoreSpec spec{"audit", util::StoreShape::Array, 64u << 20};
  auto load = util::loadJSONStore(path, spec, [&](const json& arr) {
    std::string damage;
    for (const auto& el : arr) {
      if (auto e = entryFrom(el)) {
        out.push_back(std::move(*e));
      } else {
        damage = "an entry that is not an audit record";
      }
    }
    return damage;
  });
  if (damaged) *damaged = load == util::StoreLoad::Damaged;
  if (load == util::StoreLoad::Missing) return std::nullopt;
  return out;
}

std::string encodeLog(const std::vector<auditEntry>& log) {
  ordered_json arr = ordered_json::array();
  for (const auto& e : log) arr.push_back(entryJSON(e));
  return util::jsonEncode(arr);
}

int retentionDays() {
  auto v = util::parseInt(util::trimSpace(env::get("QUORVEL_BETA_AUDIT_DAYS")));
  if (!v || *v < 1) return 30;
  return (int)std::min<int64_t>(*v, 100000);
}

bool tooOld(const auditEntry& e, util::WallTime cutoff) {
  auto t = util::parseRFC3339(e.Created);
  return t && *t < cutoff;
}

// Age rule, then the window: returns the entries moved out for the spill.
template <class T, class Get>
std::vector<T> pruneList(std::vector<T>& list, Get get) {
  auto cutoff = util::now() - std::chrono::hours(24) * retentionDays();
  std::erase_if(list, [&](const T& x) { return tooOld(get(x), cutoff); });
  std::vector<T> over;
  if (list.size() > kAuditMax) {
    size_t n = list.size() - kAuditMax;
    over.assign(std::make_move_iterator(list.begin()), std::make_move_iterator(list.begin() + (ptrdiff_t)n));
    list.erase(list.begin(), list.begin() + (ptrdiff_t)n);
  }
  return over;
}

// With the audit lock held.
std::vector<auditEntry> auditPruneLocked(AuditState& s) {
  auto over = pruneList(s.log, [](const AuditItem& i) -> const auditEntry& { return i.e; });
  std::vector<auditEntry> out;
  for (auto& i : over) {
    if (i.saved) s.spilledSaved.push_back(i.e);
    out.push_back(std::move(i.e));
  }
  return out;
}

std::string spillPathOf(const std::string& auditFile) {
  return util::joinPath(util::dirName(auditFile), "audit.spill.jsonl");
}

void auditSpill(const AuditState& s, const std::vector<auditEntry>& entries) {
  if (entries.empty()) return;
  std::string path = spillPathOf(s.path);
  for (const auto& e : entries) util::appendJSONLSync(path, entryJSON(e));
}

// The audit file is shared by every process of the agent: changes to it run
// under an exclusive lock on a file beside it.
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Writes this process's unsaved entries into the audit file, merged with
// what other processes wrote there, and makes the in-memory log the result.
void auditSave(AuditState& s) {
  std::lock_guard serial(s.saveMu);
  std::vector<auditEntry> fresh, drop, held;
  uint64_t maxSeq;
  {
    std::lock_guard lk(s.mu);
    for (auto& i : s.log) {
      if (i.saved) {
        held.push_back(i.e);
        continue;
      }
      fresh.push_back(i.e);
      i.saved = true;
    }
    maxSeq = s.nextSeq;
    drop = std::move(s.spilledSaved);
    s.spilledSaved.clear();
  }
  auto undo = [&] {
    std::lock_guard lk(s.mu);
    size_t k = 0;
    for (auto& i : s.log)
      if (i.seq != 0 && i.seq <= maxSeq && k < fresh.size() && i.e == fresh[k]) i.saved = false, ++k;
    s.spilledSaved.insert(s.spilledSaved.begin(), drop.begin(), drop.end());
  };

  const std::string& path = s.path;
  if (auto ok = util::ensureDir(util::dirName(path), 0700); !ok) return undo();
  FileLock lock(path + ".lock");
  if (!lock.ok()) return undo();
  bool damaged = false;
  std::vector<auditEntry> merged = readAuditFile(path, &damaged).value_or(std::vector<auditEntry>{});
  if (damaged) {
    // The damaged file went aside: the entries this process holds as saved
    // are written again beside the ones the file still had.
    for (const auto& e : held)
      if (std::find(merged.begin(), merged.end(), e) == merged.end()) merged.push_back(e);
    std::stable_sort(merged.begin(), merged.end(),
                     [](const auditEntry& a, const auditEntry& b) { return a.Created < b.Created; });
  }
  for (const auto& d : drop) {
    auto it = std::find(merged.begin(), merged.end(), d);
    if (it != merged.end()) merged.erase(it);
  }
  merged.insert(merged.end(), fresh.begin(), fresh.end());
  auto over = pruneList(merged, [](const auditEntry& e) -> const auditEntry& { return e; });
  if (auto ok = util::writeFileAtomic(path, encodeLog(merged), 0600); !ok) return undo();
  auditSpill(s, over);

  std::vector<auditEntry> again;
  {
    std::lock_guard lk(s.mu);
    // Entries that left the window while the file was written stay out.
    std::vector<auditEntry> view = merged;
    for (const auto& d : s.spilledSaved) {
      auto it = std::find(view.begin(), view.end(), d);
      if (it != view.end()) view.erase(it);
    }
    std::vector<AuditItem> next;
    next.reserve(view.size());
    for (auto& e : view) next.push_back(AuditItem{std::move(e), 0, true});
    for (auto& i : s.log)
      if (i.seq > maxSeq) next.push_back(std::move(i));
    s.log = std::move(next);
    again = auditPruneLocked(s);
  }
  auditSpill(s, again);
}

void auditLoad(AuditState& s) {
  bool damaged = false;
  auto list = readAuditFile(s.path, &damaged);
  if (!list) return;
  std::vector<auditEntry> over;
  {
    std::lock_guard lk(s.mu);
    s.log.clear();
    // The readable entries of a damaged file (now aside) are not in any
    // file: the next save writes them.
    for (auto& e : *list) s.log.push_back(AuditItem{std::move(e), damaged ? ++s.nextSeq : 0, !damaged});
    if (damaged) s.dirty = true;
    over = auditPruneLocked(s);
  }
  auditSpill(s, over);
}

void stopLoop(AuditState& s) {
  std::shared_ptr<net::Ticker> t;
  {
    std::lock_guard lk(s.loopMu);
    t = std::move(s.flusher);
  }
  if (t) t->stop();
}

void flushIfDirty(AuditState& s) {
  bool was;
  {
    std::lock_guard lk(s.mu);
    was = s.dirty;
    s.dirty = false;
  }
  if (was) auditSave(s);
}

void auditInit(AuditState& s) {
  std::lock_guard lk(s.initMu);
  if (s.loaded) return;
  auditLoad(s);
  {
    std::lock_guard llk(s.loopMu);
    s.flusher = net::Ticker::every(net::LoopPool::shared().bulk(), kFlushEvery, [&s] { flushIfDirty(s); });
  }
  s.loaded = true;
}

std::vector<auditEntry> auditSpillEntriesLocked(const AuditState& s) {
  std::vector<auditEntry> out;
  util::scanLedgerLines(spillPathOf(s.path), [&](std::string_view line) {
    json v = util::jsonParse(util::trimSpace(line));
    if (v.is_discarded()) return;
    auto e = entryFrom(v);
    if (e && !e->Action.empty()) out.push_back(std::move(*e));
  });
  return out;
}

int auditSpillErase(const AuditState& s) {
  std::lock_guard lk(util::ledgerLock());
  int n = (int)auditSpillEntriesLocked(s).size();
  std::string p = spillPathOf(s.path);
  ::unlink(p.c_str());
  ::unlink(util::rotatedLedgerPath(p).c_str());
  return n;
}

}  // namespace

ordered_json auditEntriesJSON(const std::vector<auditEntry>& list) {
  ordered_json arr = ordered_json::array();
  for (const auto& e : list) arr.push_back(entryJSON(e));
  return arr;
}

std::string auditPath() {
  if (auto v = env::get("QUORVEL_BETA_AUDIT"); !v.empty()) return v;
  return util::joinPath(util::baseStateDir(), "audit.json");
}

std::string auditSpillPath() { return spillPathOf(auditPath()); }

AuditLog::AuditLog(std::string path) : st_(std::make_unique<State>(std::move(path))) {}

AuditLog::~AuditLog() { stopLoop(*st_); }

const std::string& AuditLog::path() const { return st_->path; }

std::string AuditLog::spillPath() const { return spillPathOf(st_->path); }

void AuditLog::start() { auditInit(*st_); }

void AuditLog::record(const std::string& action, const std::string& detail, const std::string& clientAddr) {
  auditInit(*st_);
  AuditState& s = *st_;
  std::vector<auditEntry> over;
  {
    std::lock_guard lk(s.mu);
    s.log.push_back(AuditItem{auditEntry{action, detail, clientAddr, util::rfc3339(util::now())}, ++s.nextSeq, false});
    over = auditPruneLocked(s);
    s.dirty = true;
  }
  auditSpill(s, over);
}

std::vector<auditEntry> AuditLog::entries() {
  AuditState& s = *st_;
  std::lock_guard lk(s.mu);
  std::vector<auditEntry> out;
  out.reserve(s.log.size());
  for (const auto& i : s.log) out.push_back(i.e);
  return out;
}

std::vector<auditEntry> AuditLog::spillEntries() {
  std::lock_guard lk(util::ledgerLock());
  return auditSpillEntriesLocked(*st_);
}

void AuditLog::flushNow() {
  AuditState& s = *st_;
  {
    std::lock_guard lk(s.mu);
    s.dirty = false;
  }
  auditSave(s);
}

void AuditLog::shutdown() {
  AuditState& s = *st_;
  {
    std::lock_guard lk(s.initMu);
    if (!s.loaded) return;
  }
  stopLoop(s);
  flushIfDirty(s);
}

AuditLog::Erased AuditLog::erase() {
  auditInit(*st_);
  AuditState& s = *st_;
  Erased out;
  {
    std::lock_guard serial(s.saveMu);
    FileLock lock(s.path + ".lock");
    {
      std::lock_guard lk(s.mu);
      out.buffered = s.log.size();
      s.log.clear();
      s.spilledSaved.clear();
      s.dirty = false;
    }
    ::unlink(s.path.c_str());
  }
  out.spilled = auditSpillErase(s);
  return out;
}

namespace {
std::mutex gExitMu;
// The logs written at exit. Never destroyed, so they stay reachable (and
// are still listed) while the exit handlers and the leak check run.
std::vector<AuditLog*>* gAtExit = new std::vector<AuditLog*>;  // (gExitMu)
}  // namespace

void AuditLog::shutdownAtExit() {
  std::lock_guard lk(gExitMu);
  static bool registered = [] {
    std::atexit([] {
      std::vector<AuditLog*> logs;
      {
        std::lock_guard lk(gExitMu);
        logs = *gAtExit;
      }
      for (AuditLog* l : logs) l->shutdown();
    });
    return true;
  }();
  (void)registered;
  gAtExit->push_back(this);
}

}  // namespace identity
