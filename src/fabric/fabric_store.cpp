#include "fabric/fabric_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "fabric/fabric_codec.hpp"
#include "fabric/fabric_json.hpp"
#include "fabric/fabric_packed.hpp"
#include "fabric/fabric_quick_read.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json_read.hpp"
#include "util/log.hpp"
#include "util/rand_token.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"
#include "util/thread_guard.hpp"
#include "util/timefmt.hpp"

namespace fabric {

namespace {

std::string compactUTC(util::WallTime t) {
  std::string s = util::rfc3339(t);  // 2026-12-16T08:15:47Z
  std::string out;
  for (char c : s)
    if (c != '-' && c != ':') out.push_back(c);
  return out;
}

// The whole store file in one buffer of its size (a growing one would copy
// a large store file several times over); nullopt when it cannot be read.
// Read, never mapped: another process may cut the file short while a load
// reads it, and a mapped page past the new end would end this process with
// SIGBUS, where a read only comes back short (and the load finds the file
// damaged). `opened` runs once the file is open (tests change it then).
std::optional<std::string> readStoreFile(const std::string& path, const std::function<void()>& opened) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(size_t(st.st_size));
  if (opened) opened();
  for (;;) {
    size_t at = out.size(), room = out.capacity() - at;
    ssize_t n;
    if (room == 0) {
      // Full: the end, unless the file grew meanwhile.
      char buf[65536];
      do n = ::read(fd, buf, sizeof buf);
      while (n < 0 && errno == EINTR);
      if (n > 0) out.append(buf, size_t(n));
    } else {
      out.resize_and_overwrite(at + room, [&](char* p, size_t) {
        do n = ::read(fd, p + at, room);
        while (n < 0 && errno == EINTR);
        return at + size_t(std::max<ssize_t>(n, 0));
      });
    }
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return out;
    }
  }
}

// A record read at load, in place of any earlier one under its key. The
// store file holds its records in key order, so each usually goes last.
template <class Map, class Rec>
void putLoaded(Map& m, std::string key, Rec rec) {
  if (m.empty() || std::prev(m.end())->first < key) m.emplace_hint(m.end(), std::move(key), std::move(rec));
  else m[std::move(key)] = std::move(rec);
}

}  // namespace

uint64_t fabricAppByteLimit() {
  auto v = util::parseInt(util::trimSpace(env::get("TARVIK_FABRIC_APP_MAX_MB")));
  if (!v || *v < 0) return uint64_t(64) << 20;
  return uint64_t(*v) << 20;
}

namespace {

// The journal is folded into the store file once it holds a quarter of the
// file's size (at least this much), or once the store has been quiet for a
// moment and rewriting the file costs at most kQuietRatio bytes per journal
// byte; so the file is current soon after the last change while a stream of
// changes costs a bounded multiple of its own size.
constexpr uint64_t kCompactMinBytes = 1u << 20;
constexpr uint64_t kQuietRatio = 64;
constexpr auto kQuiet = std::chrono::seconds(2);
constexpr auto kRetry = std::chrono::seconds(30);

}  // namespace

fabricStoreT::fabricStoreT(std::string path, fabricStoreOptions options)
    : path_(std::move(path)),
      rand_(options.random ? std::move(options.random) : util::randToken),
      journal_(path_, std::move(options.flush)),
      limit_(fabricAppByteLimit()),
      queued_(std::move(options.queued)),
      fileOpened_(std::move(options.fileOpened)) {}

fabricStoreT::~fabricStoreT() {
  if (compactor_.joinable()) {
    compactor_.request_stop();
    wake_.notify_all();
    compactor_.join();
  }
}

fabricState fabricStoreT::snapshotForTest() const {
  std::shared_lock lk(mu_);
  fabricState out{apps_, grants_, {}, {}};
  for (const auto& [key, rec] : tasks_) out.Tasks.emplace_hint(out.Tasks.end(), key, rec->unpack());
  for (const auto& [key, rec] : evidence_) out.Evidence.emplace_hint(out.Evidence.end(), key, rec->unpack());
  return out;
}

std::string fabricStoreT::newID(const char* prefix, size_t bytes) {
  std::string r = rand_(bytes);
  if (r.empty()) return "";
  return prefix + r;
}

template <class Map>
auto fabricStoreT::KeyIndex<Map>::find(std::string_view appID, std::string_view key) const -> std::optional<It> {
  if (slots_.empty()) return std::nullopt;
  const uint64_t h = keyHash(appID, key);
  const size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (!s.it) return std::nullopt;
    if (s.hash != h) continue;
    const auto& rec = *(*s.it)->second;
    if (rec.appID() == appID && rec.idempotencyKey() == key) return s.it;
  }
}

template <class Map>
void fabricStoreT::KeyIndex<Map>::reserve(size_t n) {
  size_t slots = 16;
  while (slots < 2 * n) slots *= 2;
  if (slots > slots_.size()) grow(slots);
}

template <class Map>
void fabricStoreT::KeyIndex<Map>::grow(size_t slots) {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots));
  const size_t mask = slots - 1;
  for (Slot& s : old) {
    if (!s.it) continue;
    size_t i = s.hash & mask;
    while (slots_[i].it) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

template <class Map>
void fabricStoreT::KeyIndex<Map>::put(It it) {
  const auto& rec = *it->second;
  if (rec.idempotencyKey().empty()) return;
  if (2 * (used_ + 1) > slots_.size()) grow(std::max<size_t>(16, 2 * slots_.size()));
  const uint64_t h = rec.keyHash();
  const size_t mask = slots_.size() - 1;
  size_t i = h & mask;
  for (;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (!s.it) break;
    if (s.hash != h) continue;
    const auto& held = *(*s.it)->second;
    // The last record written with a key answers for it.
    if (*s.it == it || (held.appID() == rec.appID() && held.idempotencyKey() == rec.idempotencyKey())) {
      s.it = it;
      return;
    }
  }
  slots_[i] = Slot{h, it};
  ++used_;
}

template class fabricStoreT::KeyIndex<fabricStoreT::TaskMap>;
template class fabricStoreT::KeyIndex<fabricStoreT::EvidenceMap>;

uint64_t fabricStoreT::appBytes(const std::string& appID) const {
  std::shared_lock lk(mu_);
  auto it = appBytes_.find(appID);
  return it == appBytes_.end() ? 0 : it->second;
}

void fabricStoreT::addBytes(std::string_view appID, uint64_t n) {
  auto it = appBytes_.find(appID);
  if (it == appBytes_.end()) it = appBytes_.emplace(std::string(appID), 0).first;
  it->second += n;
}

void fabricStoreT::subBytes(std::string_view appID, uint64_t n) {
  auto it = appBytes_.find(appID);
  if (it != appBytes_.end()) it->second -= std::min(it->second, n);
}

util::Status fabricStoreT::checkRoomLocked(std::string_view appID, uint64_t extra) const {
  if (limit_ == 0) return {};
  auto it = appBytes_.find(appID);
  uint64_t used = it == appBytes_.end() ? 0 : it->second;
  if (used + extra <= limit_) return {};
  return util::fail("app storage limit reached (" + std::to_string(limit_ >> 20) + " MiB)");
}

void fabricStoreT::indexLocked() {
  taskByKey_.clear();
  evidenceByKey_.clear();
  taskByKey_.reserve(tasks_.size());
  evidenceByKey_.reserve(evidence_.size());
  // Summed by app first: a store has a handful of apps and many records.
  std::unordered_map<std::string_view, uint64_t> bytes;
  for (auto it = tasks_.cbegin(); it != tasks_.cend(); ++it) {
    bytes[it->second->appID()] += it->second->fileBytes;
    taskByKey_.put(it);
  }
  for (auto it = evidence_.cbegin(); it != evidence_.cend(); ++it) {
    bytes[it->second->appID()] += it->second->fileBytes;
    evidenceByKey_.put(it);
  }
  appBytes_.clear();
  for (const auto& [app, n] : bytes) appBytes_.emplace(std::string(app), n);
}

util::Status fabricStoreT::appendLocked(const char* section, const std::string& text) {
  std::string line = "[\"";
  line += section;
  line += "\",";
  appendJSONString(line, text);
  line += "]";
  if (auto s = grouping_ ? journal_.write(line) : journal_.append(line); !s) return s;
  noteAppendLocked();
  return {};
}

void fabricStoreT::commitGrouped(GroupedChange& c) {
  std::unique_lock g(groupMu_);
  groupQueue_.push_back(&c);
  if (queued_) queued_(groupQueue_.size());
  while (!c.done) {
    if (groupRunning_) {
      groupCv_.wait(g);
      continue;
    }
    // The first waiter runs the group: everything queued so far.
    groupRunning_ = true;
    std::vector<GroupedChange*> group;
    group.swap(groupQueue_);
    g.unlock();
    try {
      runGroup(group);
    } catch (const std::exception& e) {
      for (auto* m : group) m->fail(e.what());
    }
    g.lock();
    groupRunning_ = false;
    for (auto* m : group) m->done = true;
    groupCv_.notify_all();
  }
}

void fabricStoreT::runGroup(const std::vector<GroupedChange*>& group) {
  std::unique_lock lk(mu_);
  grouping_ = true;
  undo_.clear();
  for (auto* m : group) {
    try {
      m->apply();
    } catch (const std::exception& e) { m->fail(e.what()); }
  }
  grouping_ = false;
  if (auto s = journal_.flush(); !s) {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)();
    indexLocked();
    for (auto* m : group) m->fail(s.error());
  }
  undo_.clear();
}

util::Status fabricStoreT::persistAppLocked(const std::string& id) {
  return appendLocked("apps", encodeApp(apps_.at(id)));
}

util::Status fabricStoreT::persistGrantLocked(const std::string& id) {
  return appendLocked("grants", encodeGrant(grants_.at(id)));
}

template <class Map, class Rec>
util::Status fabricStoreT::putRecordLocked(const char* section, Map& map, KeyIndex<Map>& index, const std::string& key,
                                           const Rec& rec, const std::string& text) {
  if (auto s = appendLocked(section, text); !s) return s;
  auto [it, fresh] = map.try_emplace(key);
  if (grouping_)
    undo_.push_back([&map, key, before = fresh ? nullptr : it->second] {
      if (before) map[key] = before;
      else map.erase(key);
    });
  if (!fresh) subBytes(it->second->appID(), it->second->fileBytes);
  it->second = rec;
  addBytes(rec->appID(), rec->fileBytes);
  index.put(it);
  return {};
}

util::Status fabricStoreT::putTaskLocked(const std::string& key, const fabricTaskDraft& d) {
  return putRecordLocked("tasks", tasks_, taskByKey_, key, d.rec, d.text);
}

util::Status fabricStoreT::putTaskLocked(const std::string& key, const fabricTask& t) {
  return putTaskLocked(key, draftTask(t));
}

util::Status fabricStoreT::putEvidenceLocked(const std::string& key, const fabricEvidenceDraft& d) {
  return putRecordLocked("evidence", evidence_, evidenceByKey_, key, d.rec, d.text);
}

fabricStoreTexts fabricStoreT::textsLocked() const {
  fabricStoreTexts out;
  for (const auto& [id, a] : apps_) out.apps.push_back(encodeApp(a));
  for (const auto& [id, g] : grants_) out.grants.push_back(encodeGrant(g));
  out.tasks.reserve(tasks_.size());
  for (const auto& [id, t] : tasks_) out.tasks.push_back(t);
  out.evidence.reserve(evidence_.size());
  for (const auto& [id, e] : evidence_) out.evidence.push_back(e);
  return out;
}

void fabricStoreT::loadFromFile() {
  // Records go straight into the maps as they are read, packed; a later
  // one under the same name replaces the earlier.
  struct Sink : fabricRecordSink {
    fabricStoreT& s;
    explicit Sink(fabricStoreT& store) : s(store) {}
    void app(const std::string& key, const fabricApp& a) override { s.apps_[key] = a; }
    void grant(const std::string& key, const fabricGrant& g) override { s.grants_[key] = g; }
    void task(std::string key, taskRecord t) override { putLoaded(s.tasks_, std::move(key), std::move(t)); }
    void evidence(std::string key, evidenceRecord e) override { putLoaded(s.evidence_, std::move(key), std::move(e)); }
    void clear() override {
      s.apps_.clear();
      s.grants_.clear();
      s.tasks_.clear();
      s.evidence_.clear();
    }
  };
  std::unique_lock lk(mu_);
  Sink sink(*this);
  const std::string stamp = compactUTC(util::now());
  if (auto bytes = readStoreFile(path_, fileOpened_)) {
    baseBytes_ = bytes->size();
    if (!decodeStoreText(*bytes, sink)) {
      // The next write would replace the file with what could be read; keep
      // the original so nothing is lost without trace.
      std::string aside = path_ + ".corrupt-" + stamp;
      if (std::rename(path_.c_str(), aside.c_str()) == 0)
        util::logf("fabric: %s could not be read in full; moved aside to %s", path_.c_str(), aside.c_str());
      else util::logf("fabric: %s could not be read in full and could not be moved aside", path_.c_str());
    }
  }
  // The journal over it: each line one whole record, later lines winning.
  std::string sectionText, recordText;
  auto replayed = journal_.replay([&](std::string_view line) {
    if (!quickReadJournalLine(line, sectionText, recordText)) {
      nlohmann::json v = util::jsonParse(line);
      if (v.is_discarded() || !v.is_array() || v.size() != 2 || !v[0].is_string() || !v[1].is_string()) return false;
      sectionText = v[0].get<std::string>();
      recordText = v[1].get<std::string>();
    }
    auto section = sectionNamed(sectionText);
    if (!section) return false;
    return decodeSection(*section, "{" + recordText + "}", sink);
  });
  quickReadRelease();
  indexLocked();
  if (replayed.damaged > 0) {
    // What could be read goes into the store file now; the journal with its
    // damaged lines is kept aside, never replayed again.
    util::logf("fabric: %zu journal lines of %s could not be read", replayed.damaged, path_.c_str());
    std::string text = storeText(textsLocked());
    if (auto s = util::writeFileAtomic(path_, text, 0600); s) {
      baseBytes_ = text.size();
      journal_.moveAside(stamp);
    } else {
      util::logf("fabric: could not write %s after a damaged journal: %s", path_.c_str(), s.error().c_str());
    }
  }
  // Journal lines left by an earlier run stay until this process changes
  // something: a process that only reads never rewrites the file another
  // one may be appending to.
}

void fabricStoreT::noteAppendLocked() {
  {
    std::lock_guard lk(wakeMu_);
    pending_ = true;
    ++appends_;
    journalBytes_ = journal_.bytes();
    fileBytes_ = baseBytes_;
    lastAppend_ = std::chrono::steady_clock::now();
  }
  if (!compactor_.joinable())
    compactor_ = std::jthread(util::guarded("fabric compaction", [this](std::stop_token st) { compactLoop(st); }));
  wake_.notify_all();
}

void fabricStoreT::compactLoop(std::stop_token st) {
  std::unique_lock lk(wakeMu_);
  while (!st.stop_requested()) {
    if (!pending_) {
      wake_.wait(lk, st, [&] { return pending_; });
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    bool big = journalBytes_ >= std::max(kCompactMinBytes, fileBytes_ / 4);
    bool quiet = now - lastAppend_ >= kQuiet;
    bool cheap = fileBytes_ <= journalBytes_ * kQuietRatio;
    if (!big && !(quiet && cheap)) {
      if (cheap) {
        wake_.wait_until(lk, st, lastAppend_ + kQuiet, [] { return false; });
      } else {
        uint64_t seen = appends_;
        wake_.wait(lk, st, [&] { return appends_ != seen; });
      }
      continue;
    }
    lk.unlock();
    auto s = compactOnce();
    lk.lock();
    if (!s) {
      util::logf("fabric: could not bring %s up to date (retrying): %s", path_.c_str(), s.error().c_str());
      wake_.wait_for(lk, st, kRetry, [] { return false; });
    }
  }
}

util::Status fabricStoreT::compactNow() { return compactOnce(); }

util::Status fabricStoreT::compactOnce() {
  std::lock_guard one(compactMu_);
  fabricStoreTexts texts;
  bool rotated;
  {
    // The state and the journal generation it covers are taken together;
    // record texts are shared, so this hold copies pointers, not records.
    std::unique_lock lk(mu_);
    texts = textsLocked();
    rotated = journal_.rotate();
    std::lock_guard w(wakeMu_);
    pending_ = false;
  }
  std::string text = storeText(texts);
  texts = {};
  if (auto s = util::writeFileAtomic(path_, text, 0600); !s) {
    std::lock_guard w(wakeMu_);
    pending_ = true;
    return s;
  }
  std::unique_lock lk(mu_);
  baseBytes_ = text.size();
  if (rotated) journal_.dropOld();
  std::lock_guard w(wakeMu_);
  fileBytes_ = baseBytes_;
  journalBytes_ = journal_.bytes();
  return {};
}

std::string fabricStatePath() {
  std::string v(util::trimSpace(env::get("TARVIK_FABRIC_STATE")));
  if (!v.empty()) return v;
  return util::joinPath(util::baseStateDir(), "fabric_v1.json");
}

fabricStorePtr loadFabricStore(const std::string& path, fabricStoreOptions options) {
  auto s = std::make_shared<fabricStoreT>(path, std::move(options));
  s->loadFromFile();
  return s;
}

namespace {
std::mutex gStoreMu;
// Never destroyed: threads may still use the store while the process exits.
std::shared_ptr<fabricStoreT>& gStore = *new std::shared_ptr<fabricStoreT>;
}  // namespace

fabricStorePtr fabricStore() {
  std::lock_guard lk(gStoreMu);
  if (!gStore) gStore = loadFabricStore(fabricStatePath());
  return gStore;
}

fabricTask publicTask(fabricTask t) {
  t.IdempotencyKey.clear();
  t.RequestSHA256.clear();
  return t;
}

fabricEvidence publicEvidence(fabricEvidence e) {
  e.IdempotencyKey.clear();
  return e;
}

}  // namespace fabric
