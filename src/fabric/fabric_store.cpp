#include "fabric/fabric_store.hpp"

#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "fabric/fabric_codec.hpp"
#include "fabric/fabric_json.hpp"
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

fabricStoreT::fabricStoreT(std::string path)
    : path_(std::move(path)), rand_(util::randToken), journal_(path_), limit_(fabricAppByteLimit()) {}

fabricStoreT::~fabricStoreT() {
  if (compactor_.joinable()) {
    compactor_.request_stop();
    wake_.notify_all();
    compactor_.join();
  }
}

void fabricStoreT::setRandomForTest(std::function<std::string(size_t)> f) {
  std::unique_lock lk(mu_);
  rand_ = std::move(f);
}

fabricState fabricStoreT::snapshotForTest() const {
  std::shared_lock lk(mu_);
  return state_;
}

util::Status fabricStoreT::putTaskForTest(const fabricTask& t) {
  std::unique_lock lk(mu_);
  std::optional<fabricTask> previous;
  if (auto it = state_.Tasks.find(t.ID); it != state_.Tasks.end()) previous = it->second;
  state_.Tasks[t.ID] = t;
  auto s = persistTaskLocked(t.ID);
  if (!s) {
    if (previous) state_.Tasks[t.ID] = *previous;
    else state_.Tasks.erase(t.ID);
  }
  return s;
}

std::string fabricStoreT::newID(const char* prefix, size_t bytes) {
  std::string r = rand_(bytes);
  if (r.empty()) return "";
  return prefix + r;
}

std::string fabricStoreT::idemKey(const std::string& appID, const std::string& key) const {
  std::string k;
  k.reserve(appID.size() + key.size() + 1);
  k += appID;
  k.push_back('\0');
  k += key;
  return k;
}

uint64_t fabricStoreT::appBytes(const std::string& appID) const {
  std::shared_lock lk(mu_);
  auto it = appBytes_.find(appID);
  return it == appBytes_.end() ? 0 : it->second;
}

void fabricStoreT::keepText(std::unordered_map<std::string, Text>& texts, const std::string& id,
                            const std::string& appID, std::string text) {
  uint64_t& used = appBytes_[appID];
  auto it = texts.find(id);
  if (it != texts.end()) used -= std::min<uint64_t>(used, it->second->size());
  used += text.size();
  auto shared = std::make_shared<const std::string>(std::move(text));
  if (it != texts.end()) it->second = std::move(shared);
  else texts.emplace(id, std::move(shared));
}

util::Status fabricStoreT::checkRoomLocked(const std::string& appID, uint64_t extra) const {
  if (limit_ == 0) return {};
  auto it = appBytes_.find(appID);
  uint64_t used = it == appBytes_.end() ? 0 : it->second;
  if (used + extra <= limit_) return {};
  return util::fail("app storage limit reached (" + std::to_string(limit_ >> 20) + " MiB)");
}

void fabricStoreT::indexLocked() {
  taskText_.clear();
  evidenceText_.clear();
  appBytes_.clear();
  taskByKey_.clear();
  evidenceByKey_.clear();
  for (const auto& [id, t] : state_.Tasks) {
    keepText(taskText_, id, t.AppID, encodeTask(t));
    if (!t.IdempotencyKey.empty()) taskByKey_[idemKey(t.AppID, t.IdempotencyKey)] = id;
  }
  for (const auto& [id, e] : state_.Evidence) {
    keepText(evidenceText_, id, e.AppID, encodeEvidence(e));
    if (!e.IdempotencyKey.empty()) evidenceByKey_[idemKey(e.AppID, e.IdempotencyKey)] = id;
  }
}

util::Status fabricStoreT::appendLocked(const char* section, const std::string& text) {
  std::string line = "[\"";
  line += section;
  line += "\",";
  appendJSONString(line, text);
  line += "]";
  if (auto s = journal_.append(line); !s) return s;
  noteAppendLocked();
  return {};
}

util::Status fabricStoreT::persistAppLocked(const std::string& id) {
  return appendLocked("apps", encodeApp(state_.Apps.at(id)));
}

util::Status fabricStoreT::persistGrantLocked(const std::string& id) {
  return appendLocked("grants", encodeGrant(state_.Grants.at(id)));
}

util::Status fabricStoreT::persistTaskLocked(const std::string& id) {
  const fabricTask& t = state_.Tasks.at(id);
  std::string text = encodeTask(t);
  if (auto s = appendLocked("tasks", text); !s) return s;
  keepText(taskText_, id, t.AppID, std::move(text));
  if (!t.IdempotencyKey.empty()) taskByKey_[idemKey(t.AppID, t.IdempotencyKey)] = id;
  return {};
}

util::Status fabricStoreT::persistEvidenceLocked(const std::string& id) {
  const fabricEvidence& e = state_.Evidence.at(id);
  std::string text = encodeEvidence(e);
  if (auto s = appendLocked("evidence", text); !s) return s;
  keepText(evidenceText_, id, e.AppID, std::move(text));
  if (!e.IdempotencyKey.empty()) evidenceByKey_[idemKey(e.AppID, e.IdempotencyKey)] = id;
  return {};
}

fabricStoreTexts fabricStoreT::textsLocked() const {
  fabricStoreTexts out;
  for (const auto& [id, a] : state_.Apps) out.apps.push_back(std::make_shared<const std::string>(encodeApp(a)));
  for (const auto& [id, g] : state_.Grants) out.grants.push_back(std::make_shared<const std::string>(encodeGrant(g)));
  out.tasks.reserve(state_.Tasks.size());
  for (const auto& [id, t] : state_.Tasks) out.tasks.push_back(taskText_.at(id));
  out.evidence.reserve(state_.Evidence.size());
  for (const auto& [id, e] : state_.Evidence) out.evidence.push_back(evidenceText_.at(id));
  return out;
}

void fabricStoreT::loadFromFile() {
  std::unique_lock lk(mu_);
  const std::string stamp = compactUTC(util::now());
  if (auto bytes = util::readFile(path_, size_t(1) << 40)) {
    baseBytes_ = bytes->size();
    if (!decodeStoreText(*bytes, state_)) {
      // The next write would replace the file with what could be read; keep
      // the original so nothing is lost without trace.
      std::string aside = path_ + ".corrupt-" + stamp;
      if (std::rename(path_.c_str(), aside.c_str()) == 0)
        util::logf("fabric: %s could not be read in full; moved aside to %s", path_.c_str(), aside.c_str());
      else util::logf("fabric: %s could not be read in full and could not be moved aside", path_.c_str());
    }
  }
  // The journal over it: each line one whole record, later lines winning.
  auto replayed = journal_.replay([&](std::string_view line) {
    nlohmann::json v = util::jsonParse(line);
    if (v.is_discarded() || !v.is_array() || v.size() != 2 || !v[0].is_string() || !v[1].is_string()) return false;
    auto section = sectionNamed(v[0].get<std::string>());
    if (!section) return false;
    return decodeSection(*section, "{" + v[1].get<std::string>() + "}", state_);
  });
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

std::shared_ptr<fabricStoreT> loadFabricStore(const std::string& path) {
  auto s = std::make_shared<fabricStoreT>(path);
  s->loadFromFile();
  return s;
}

namespace {
std::mutex gStoreMu;
// Never destroyed: threads may still use the store while the process exits.
std::shared_ptr<fabricStoreT>& gStore = *new std::shared_ptr<fabricStoreT>;
}  // namespace

std::shared_ptr<fabricStoreT> fabricStore() {
  std::lock_guard lk(gStoreMu);
  if (!gStore) gStore = loadFabricStore(fabricStatePath());
  return gStore;
}

void setFabricStoreForTest(std::shared_ptr<fabricStoreT> s) {
  std::lock_guard lk(gStoreMu);
  gStore = std::move(s);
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
