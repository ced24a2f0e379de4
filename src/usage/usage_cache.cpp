#include "usage/usage_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "usage/scanner.hpp"
#include "usage/usage_doc.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"
#include "util/thread_guard.hpp"

namespace usage {

std::string usageHome() {
  std::string v = env::get("QUORVEL_BETA_USAGE_ROOTS");
  std::string norm = util::replaceAll(v, ",", ";");
  for (const auto& part : util::split(norm, ";")) {
    std::string_view t = util::trimSpace(part);
    if (!t.empty()) return std::string(t);
  }
  return std::string(util::trimSpace(util::homeDir()));
}

std::vector<scanRoot> usageRoots() {
  std::string home = usageHome();
  if (home.empty()) return {};
  auto jsonl = [](std::string_view name, std::string_view) { return name.ends_with(".jsonl"); };
  return {
      {"claude", util::joinPath(home, ".claude/projects"), jsonl},
      {"codex", util::joinPath(home, ".codex/sessions"), jsonl},
      {"gemini", util::joinPath(home, ".gemini/tmp"),
       [](std::string_view name, std::string_view path) {
         return name.starts_with("session-") && name.ends_with(".jsonl") &&
                util::replaceAll(path, "\\", "/").find("/chats/") != std::string::npos;
       }},
  };
}

std::string usageCachePath() { return util::joinPath(util::baseStateDir(), "usage_cache.json"); }

bool persistUsageCache(const AggMap& m) {
  return util::writeFileAtomic(usageCachePath(), encodeUsageCache(m), 0600).has_value();
}

IncrementalResult parseUsageFileIncremental(std::string_view provider, const std::string& path, int64_t mtimeNs,
                                            int64_t size, const usageWatermark* old, messageClaims* claims,
                                            bool wantMark) {
  IncrementalResult out;
  auto finish = [&](usageScanner& sc, int64_t offset) {
    out.agg = std::make_shared<const fileAgg>(sc.finalize(path, mtimeNs, size));
    if (!wantMark) return;
    if (auto w = snapshotUsageWatermark(provider, path, mtimeNs, size, offset, sc))
      out.wm = std::make_shared<const usageWatermark>(std::move(*w));
  };
  if (wmCanResume(old, provider, path, size, mtimeNs)) {
    auto sc = newUsageScanner(provider, path);
    if (sc && sc->loadState(old->State) && sc->valid()) {
      sc->useClaims(claims, mtimeNs);
      ScanResult r = scanUsageFileFrom(path, old->Offset, *sc, true);
      if (r.ok) {
        finish(*sc, r.offset);
        out.resumed = true;
        return out;
      }
    }
  }
  auto sc = newUsageScanner(provider, path);
  if (!sc) return out;
  if (claims) out.released = claims->release(path);
  sc->useClaims(claims, mtimeNs);
  ScanResult r = scanUsageFileFrom(path, 0, *sc, false);
  finish(*sc, r.offset);
  return out;
}

UsageState& usageState() {
  static UsageState* s = new UsageState();
  return *s;
}

unsigned usageProcessors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

struct FileEntry {
  const scanRoot* root;
  std::string path;
  int64_t mtimeNs;
  int64_t size;
};

int64_t mtimeOf(const struct stat& st) { return (int64_t)st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec; }

// Whether `real` (a resolved path) lies inside one of the resolved roots.
bool insideRoots(const std::vector<std::string>& realRoots, std::string_view real) {
  for (const auto& r : realRoots)
    if (real.size() > r.size() && real.starts_with(r) && (r == "/" || real[r.size()] == '/')) return true;
  return false;
}

// The roots as the file system names them, so that a link's target can be
// compared with them; a root that does not exist has nothing inside it.
std::vector<std::string> resolvedRoots(const std::vector<scanRoot>& roots) {
  std::vector<std::string> out;
  for (const auto& r : roots)
    if (char* p = ::realpath(r.dir.c_str(), nullptr)) {
      out.emplace_back(p);
      std::free(p);
    }
  return out;
}

// Lists one folder: transcripts into `files`, sub-folders into `dirs`.
// Symbolic links to folders are never entered, so a link loop cannot hold a
// rebuild; an unreadable folder is skipped.
void listDir(const std::string& dirPath, bool isRoot, const scanRoot& root, const std::vector<std::string>& realRoots,
             std::vector<FileEntry>& files, std::vector<std::string>& dirs) {
  // A root may itself be a link (a moved ".claude"); nothing below one is followed.
  // The entries are read straight from the descriptor: a directory stream
  // would first check it again (two more system calls for every folder).
  int fd = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (isRoot ? 0 : O_NOFOLLOW));
  if (fd < 0) return;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  alignas(struct dirent64) char buf[32 << 10];
  for (ssize_t got; (got = ::getdents64(fd, buf, sizeof buf)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
      at += e->d_reclen;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      struct stat st;
      bool haveStat = false;
      if (type == DT_UNKNOWN) {
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        haveStat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      std::string path = dirPath + "/" + e->d_name;
      if (type == DT_DIR) {
        dirs.push_back(std::move(path));
        continue;
      }
      if (type != DT_REG && type != DT_LNK) continue;
      if (!root.match(name, path)) continue;
      // A link to a transcript counts as the transcript, but only one that
      // stays inside the roots: a link out of them would show (and keep
      // reading) a file that is no transcript of this PC's tools.
      if (type == DT_LNK) {
        char* real = ::realpath(path.c_str(), nullptr);
        if (!real) continue;
        bool inside = insideRoots(realRoots, real);
        std::free(real);
        if (!inside) continue;
      }
      if (type == DT_LNK || !haveStat) {
        if (::fstatat(fd, e->d_name, &st, type == DT_LNK ? 0 : AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode)) continue;
      }
      files.push_back({&root, std::move(path), mtimeOf(st), (int64_t)st.st_size});
    }
  }
}

// Walks every root's tree on several threads: the cost of a rebuild with
// nothing changed is this walk (one directory read per folder, one stat per
// transcript).
std::vector<FileEntry> walkRoots(const std::vector<scanRoot>& roots) {
  struct Job {
    std::string dir;
    const scanRoot* root;
    int depth;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Job> queue;
  for (const auto& r : roots) queue.push_back({r.dir, &r, 0});
  const std::vector<std::string> realRoots = resolvedRoots(roots);
  size_t active = 0;
  std::vector<FileEntry> all;
  auto work = [&] {
    std::vector<FileEntry> files;
    std::vector<std::string> dirs;
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return !queue.empty() || active == 0; });
      if (queue.empty()) break;
      Job job = std::move(queue.back());
      queue.pop_back();
      ++active;
      lk.unlock();
      dirs.clear();
      try {
        listDir(job.dir, job.depth == 0, *job.root, realRoots, files, dirs);
      } catch (const std::exception& e) {  // out of memory: skip the folder
        util::logf("usage: listing %s failed: %s", job.dir.c_str(), e.what());
      }
      lk.lock();
      --active;
      if (job.depth < 64)
        for (auto& d : dirs) queue.push_back({std::move(d), job.root, job.depth + 1});
      cv.notify_all();
    }
    for (auto& f : files) all.push_back(std::move(f));
  };
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < std::min(usageProcessors(), 8u); ++i) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) { break; }
  }
  work();
  for (auto& t : pool) t.join();
  return all;
}

template <class M>
bool sameEntries(const M* a, const M& b) {
  if (!a || a->size() != b.size()) return false;
  auto i = a->begin();
  for (auto j = b.begin(); j != b.end(); ++i, ++j)
    if (i->first != j->first || i->second != j->second) return false;
  return true;
}

// Encodes the default document of a new generation, once, rather than
// leaving it to the first request that asks for it.
void warmDocument() {
  try {
    warmUsageBody();
  } catch (const std::exception& e) { util::logf("usage: encoding the document failed: %s", e.what()); }
}

// Runs a job (when there is one to do) on a thread of its own, or at once
// on this one when no thread can be had; waits for it at the latest when it
// goes.
class Beside {
 public:
  template <class F>
  Beside(bool needed, F job) {
    if (!needed) return;
    try {
      t_ = std::thread(job);
    } catch (const std::system_error&) { job(); }
  }
  ~Beside() { wait(); }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  void wait() {
    if (t_.joinable()) t_.join();
  }

 private:
  std::thread t_;
};

// Writes what the last rebuild published, after it was published: requests
// see a change without waiting for the files. Each file is written and
// flushed on a thread of its own, so that their flushes to the disk overlap,
// and renamed into place; the folder is flushed once at the end, so every
// file is on the disk when this returns. The claims go before the resume
// points (renamed and their folder flushed before the resume points are
// renamed), so that a resume point on disk never counts on claims that are
// not there; the cache does not depend on either. `warm` (when given) encodes
// the new document meanwhile, saved once the cache it was built from is.
// `written` holds the records the rebuild wrote already.
void persistPublished(bool warm = false, std::shared_ptr<const RecordTexts> written = nullptr) {
  static auto* order = new std::mutex;  // one save at a time, newest state each
  UsageState& s = usageState();
  try {
    std::lock_guard one(*order);
    std::shared_ptr<const AggMap> cache;
    std::shared_ptr<const WatermarkMap> marks;
    std::shared_ptr<messageClaims> claims;
    bool cacheDone, marksDone;
    {
      std::lock_guard lk(s.mu);
      cache = s.cache;
      marks = s.watermarks;
      claims = s.claims;
      cacheDone = s.cacheOnDisk;
      marksDone = s.watermarksOnDisk;
    }
    std::set<std::string> renamedIn;  // folders whose renames are not flushed yet
    std::mutex renamedMu;
    auto renamed = [&](const std::string& path) {
      std::lock_guard lk(renamedMu);
      renamedIn.insert(util::dirName(path));
    };
    bool marksOk = marksDone, cacheOk = cacheDone;
    Beside claimsFile(claims && claims->dirty(), [&] {
      try {
        (void)persistMessageClaims(*claims);
      } catch (const std::exception& e) { util::logf("usage: saving the claims failed: %s", e.what()); }
    });
    std::optional<util::StagedFile> marksFile;
    Beside marksStaged(!marksDone && marks, [&] {
      try {
        if (auto f = util::StagedFile::write(usageWatermarksPath(), encodeUsageWatermarks(*marks), 0600))
          marksFile.emplace(std::move(*f));
      } catch (const std::exception& e) { util::logf("usage: saving the resume points failed: %s", e.what()); }
    });
    Beside cacheFile(!cacheDone && cache, [&] {
      try {
        auto f = util::StagedFile::write(usageCachePath(), encodeUsageCache(*cache, written.get()), 0600);
        cacheOk = f && f->commit();
        if (cacheOk) renamed(f->path());
      } catch (const std::exception& e) { util::logf("usage: saving the cache failed: %s", e.what()); }
    });
    if (warm) warmDocument();
    cacheFile.wait();
    if (cacheOk)
      if (auto doc = saveUsageDocument(cache, false)) renamed(*doc);
    claimsFile.wait();
    marksStaged.wait();
    if (marksFile && marksFile->commit()) {
      marksOk = true;
      renamed(marksFile->path());
    }
    for (const std::string& dir : renamedIn) util::syncFolder(dir);
    std::lock_guard lk(s.mu);
    if (s.cache == cache) s.cacheOnDisk = cacheOk;
    if (s.watermarks == marks) s.watermarksOnDisk = marksOk;
  } catch (const std::exception& e) { util::logf("usage: saving the cache failed: %s", e.what()); }
  std::lock_guard lk(s.mu);
  --s.persisting;
  s.idle.notify_all();
}

void rebuildBody() {
  UsageState& s = usageState();
  std::shared_ptr<const AggMap> oldCache;
  std::shared_ptr<const WatermarkMap> oldWm;
  std::shared_ptr<messageClaims> claims;
  bool cacheOnDisk, wmOnDisk, claimsFresh, claimsLoaded;
  {
    std::lock_guard lk(s.mu);
    claimsLoaded = s.claimsLoaded;
  }
  // Read outside the lock (the file may hold megabytes); rebuilds run one at
  // a time, so no other one installs claims meanwhile.
  std::optional<messageClaims> loadedClaims;
  if (!claimsLoaded) loadedClaims = loadMessageClaims(usageClaimsPath());
  {
    std::lock_guard lk(s.mu);
    oldCache = s.cache;
    if (!s.watermarksLoaded) {
      s.watermarks = std::make_shared<const WatermarkMap>(loadUsageWatermarks(usageWatermarksPath()));
      s.watermarksLoaded = true;
      s.watermarksOnDisk = true;
    }
    if (!s.claimsLoaded) {
      s.claimsFresh = !loadedClaims;
      s.claims = std::make_shared<messageClaims>(loadedClaims ? std::move(*loadedClaims) : messageClaims{});
      s.claimsLoaded = true;
    }
    oldWm = s.watermarks;
    claims = s.claims;
    claimsFresh = s.claimsFresh;
    cacheOnDisk = s.cacheOnDisk;
    wmOnDisk = s.watermarksOnDisk;
  }
  // The first rebuild reads (or first writes) the price table beside its
  // scan rather than after it, when the new document is encoded with it.
  Beside prices(!oldCache, [&s] {
    try {
      std::lock_guard lk(s.mu);
      loadPricingCached(s.pricing);
    } catch (const std::exception& e) { util::logf("usage: loading the prices failed: %s", e.what()); }
  });
  static const AggMap kNoAggs;
  static const WatermarkMap kNoMarks;
  const AggMap& aggs = oldCache ? *oldCache : kNoAggs;
  const WatermarkMap& marks = oldWm ? *oldWm : kNoMarks;

  const std::vector<scanRoot> roots = usageRoots();
  const std::vector<FileEntry> files = walkRoots(roots);
  auto isClaude = [](const FileEntry& f) { return f.root->provider == "claude"; };

  // Claims of transcripts that are gone are given up: another file that held
  // the same messages may count them now.
  bool released = false;
  {
    std::set<std::string> claudeNow;
    for (const auto& f : files)
      if (isClaude(f)) claudeNow.insert(f.path);
    for (const std::string& h : claims->holders())
      if (!claudeNow.count(h) && claims->release(h) > 0) released = true;
  }

  // Only the newest transcripts keep a resume point (pruneUsageWatermarks):
  // encoding a scanner's state for every other one would be thrown away.
  // `marked` holds the files that may keep one, in the prune's order.
  std::vector<const FileEntry*> byAge;
  byAge.reserve(files.size());
  for (const auto& f : files) byAge.push_back(&f);
  auto newerFirst = [](const FileEntry* a, const FileEntry* b) {
    return a->mtimeNs != b->mtimeNs ? a->mtimeNs > b->mtimeNs : a->path < b->path;
  };
  const size_t markedCount = std::min(byAge.size(), kMaxWatermarks);
  std::partial_sort(byAge.begin(), byAge.begin() + (ptrdiff_t)markedCount, byAge.end(), newerFirst);
  std::unordered_set<const FileEntry*> marked(byAge.begin(), byAge.begin() + (ptrdiff_t)markedCount);
  // Files scanned without a resume point, which one may have to be made for
  // after all (see below).
  std::set<const FileEntry*> unmarked;

  AggMap newCache;
  WatermarkMap newWm;
  auto written = std::make_shared<RecordTexts>();
  std::vector<const FileEntry*> todo;
  for (const auto& f : files) {
    // Claude records counted before there were claims are counted again.
    const bool reuse = !(claimsFresh && isClaude(f));
    auto old = aggs.find(f.path);
    if (reuse && old != aggs.end() && old->second && old->second->MTime == f.mtimeNs && old->second->Size == f.size) {
      newCache[f.path] = old->second;
      if (auto w = marks.find(f.path); w != marks.end() && w->second && w->second->Provider == f.root->provider)
        newWm[f.path] = w->second;
      continue;
    }
    todo.push_back(&f);
  }

  // Robbed files a scan left to the rounds after it (see below).
  std::vector<std::string> robbedLeft;
  std::mutex robbedLeftMu;
  // Oldest first: the file a conversation was resumed from claims its
  // messages before the copy that resumed it.
  auto scanAll = [&](std::vector<const FileEntry*> list, bool fresh) {
    std::sort(list.begin(), list.end(), [](const FileEntry* a, const FileEntry* b) {
      return a->mtimeNs != b->mtimeNs ? a->mtimeNs < b->mtimeNs : a->path < b->path;
    });
    std::vector<IncrementalResult> results(list.size());
    std::vector<std::string> texts(list.size());
    // Each file's scan: 0 not begun, 1 under way, 2 over.
    std::unique_ptr<std::atomic<int>[]> state(new std::atomic<int>[list.size()]());
    std::unordered_map<std::string_view, size_t> indexOf;
    for (size_t i = 0; i < list.size(); ++i) indexOf.emplace(list[i]->path, i);
    auto scanOne = [&](size_t i, bool full) {
      const FileEntry& f = *list[i];
      const bool claude = isClaude(f);
      auto w = marks.find(f.path);
      const usageWatermark* from =
          full || fresh || (claude && claimsFresh) || w == marks.end() ? nullptr : w->second.get();
      try {
        results[i] = parseUsageFileIncremental(f.root->provider, f.path, f.mtimeNs, f.size, from,
                                               claude ? claims.get() : nullptr, marked.count(&f) > 0);
        // Its record is written for the save here, on a thread the scan
        // keeps busy anyway, rather than at the end with the rebuild waiting.
        if (results[i].agg) {
          std::string text;
          appendFileAggJSON(text, *results[i].agg);
          texts[i] = std::move(text);
        }
      } catch (const std::exception& e) { util::logf("usage: scanning %s failed: %s", f.path.c_str(), e.what()); }
    };
    const size_t n = std::min<size_t>(usageProcessors(), list.size());
    // Files close in age are often related (a resumed conversation starts
    // with a copy of the one before), so a thread takes a run of neighbours
    // and scans them in order: the older one claims its messages first,
    // rather than losing them to a copy on another thread that must then be
    // scanned again. Near the end single files, so the threads end together.
    constexpr size_t kRun = 8;
    std::atomic<size_t> next{0};
    // A file that lost a message to an older one is counted again in full
    // by a thread that has run out of files, while the others finish,
    // rather than in a round after them. One whose scan is under way is left
    // to that round. The claims it gives up to be counted again it takes
    // back, so they are not the release its first scan may have reported.
    // Such files are shared out one at a time, so that every thread that
    // runs out takes one, rather than the first to run out counting them all
    // while the others stop.
    std::mutex robbedMu;
    std::vector<std::string> robbedQueue;
    auto rescanRobbed = [&] {
      for (;;) {
        std::string path;
        {
          std::lock_guard lk(robbedMu);
          if (robbedQueue.empty()) robbedQueue = claims->takeRobbed();
          if (robbedQueue.empty()) return;
          path = std::move(robbedQueue.back());
          robbedQueue.pop_back();
        }
        auto it = indexOf.find(path);
        int over = 2;
        if (it == indexOf.end() || !state[it->second].compare_exchange_strong(over, 1)) {
          std::lock_guard lk(robbedLeftMu);
          robbedLeft.push_back(path);
          continue;
        }
        const size_t released = results[it->second].released;
        scanOne(it->second, true);
        results[it->second].released = released;
        state[it->second].store(2, std::memory_order_release);
      }
    };
    auto work = [&] {
      for (;;) {
        size_t first = next.load(std::memory_order_relaxed), run;
        do {
          if (first >= list.size()) return rescanRobbed();
          run = std::clamp<size_t>((list.size() - first) / (4 * n), 1, kRun);
        } while (!next.compare_exchange_weak(first, first + run, std::memory_order_relaxed));
        for (size_t i = first; i < first + run; ++i) {
          state[i].store(1, std::memory_order_relaxed);
          scanOne(i, false);
          state[i].store(2, std::memory_order_release);
        }
      }
    };
    std::vector<std::thread> pool;
    for (size_t i = 1; i < n; ++i) {
      try {
        pool.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer helpers; this thread still does the rest
      }
    }
    work();
    for (auto& t : pool) t.join();
    for (size_t i = 0; i < list.size(); ++i) {
      if (results[i].released > 0) released = true;
      if (results[i].agg) {
        auto& slot = newCache[list[i]->path];
        if (slot) written->erase(slot);
        if (!texts[i].empty()) written->emplace(results[i].agg, std::move(texts[i]));
        slot = std::move(results[i].agg);
        if (!marked.count(list[i])) unmarked.insert(list[i]);
      }
      if (results[i].wm) newWm[list[i]->path] = std::move(results[i].wm);
      else newWm.erase(list[i]->path);
    }
  };
  scanAll(todo, false);
  // Files that must be counted again from their first line: those that lost
  // a message to an older file, and, when messages were given up, those that
  // had left messages out as held elsewhere. A few rounds settle it (each
  // moves messages to older files only).
  bool recount = released;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> robbed = claims->takeRobbed();
    robbed.insert(robbed.end(), robbedLeft.begin(), robbedLeft.end());
    robbedLeft.clear();
    std::sort(robbed.begin(), robbed.end());
    std::vector<const FileEntry*> again;
    for (const auto& f : files) {
      if (!isClaude(f)) continue;
      bool want = std::binary_search(robbed.begin(), robbed.end(), f.path);
      if (!want && recount) {
        auto a = newCache.find(f.path);
        want = a != newCache.end() && a->second && a->second->Duplicates > 0;
      }
      if (want) again.push_back(&f);
    }
    recount = false;
    if (again.empty()) break;
    scanAll(again, true);
  }
  // A marked file that kept no resume point (it went away, or its state
  // could not be encoded) leaves its place to the next newest: those files
  // are scanned again, this time for their resume points, until the points
  // that survive the prune are the ones a scan of every file would keep.
  for (;;) {
    std::vector<std::pair<int64_t, std::string>> order;
    for (const auto& [path, w] : newWm) order.emplace_back(w ? w->MTime : INT64_MIN, path);
    std::map<std::string, const FileEntry*> waiting;
    for (const FileEntry* f : unmarked) {
      order.emplace_back(f->mtimeNs, f->path);
      waiting[f->path] = f;
    }
    const size_t kept = std::min(order.size(), kMaxWatermarks);
    std::partial_sort(order.begin(), order.begin() + (ptrdiff_t)kept, order.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<const FileEntry*> again;
    for (size_t i = 0; i < kept; ++i)
      if (auto it = waiting.find(order[i].second); it != waiting.end()) again.push_back(it->second);
    if (again.empty()) break;
    for (const FileEntry* f : again) {
      marked.insert(f);
      unmarked.erase(f);
    }
    scanAll(again, true);
  }
  claims->trim();
  pruneUsageWatermarks(newWm);

  // A rebuild that found nothing new keeps the published map itself: the
  // documents encoded from it stay the answer, and only a changed map is a
  // new generation that must be encoded again.
  const bool cacheChanged = !sameEntries(oldCache.get(), newCache);
  const bool wmSame = wmOnDisk && sameEntries(oldWm.get(), newWm);
  bool newGeneration = false;
  {
    std::lock_guard lk(s.mu);
    if (cacheChanged || s.cache != oldCache) {
      s.cache = std::make_shared<const AggMap>(std::move(newCache));
      s.cacheOnDisk = cacheOnDisk && !cacheChanged;
      newGeneration = true;
    }
    s.watermarks = std::make_shared<const WatermarkMap>(std::move(newWm));
    s.watermarksOnDisk = wmSame;
    s.claimsFresh = false;
    s.ready = true;
    s.building = false;
    s.lastBuild = util::now();
    ++s.persisting;
    s.idle.notify_all();
  }
  persistPublished(newGeneration, std::move(written));
}

}  // namespace

void saveUsageCaches() {
  {
    UsageState& s = usageState();
    std::lock_guard lk(s.mu);
    ++s.persisting;
  }
  persistPublished();
}

void rebuildUsage() {
  try {
    rebuildBody();
    return;
  } catch (const std::exception& e) { util::logf("usage: rebuild failed: %s", e.what()); } catch (...) {
    util::logLine("usage: rebuild failed");
  }
  UsageState& s = usageState();
  std::lock_guard lk(s.mu);
  s.building = false;
  s.idle.notify_all();
}

bool startUsageRebuildLocked(UsageState& s) {
  if (s.building) return false;
  s.building = true;
  try {
    std::thread(util::guarded("usage rebuild", [] { rebuildUsage(); })).detach();
  } catch (const std::system_error& e) {
    util::logf("usage: cannot start a rebuild: %s", e.what());
    s.building = false;
    return false;
  }
  return true;
}

namespace {

bool rebuildDueLocked(const UsageState& s, bool onlyWhenMissing) {
  if (s.building) return false;
  if (!s.ready) return true;
  if (onlyWhenMissing) return false;
  return !(s.lastBuild && util::now() - *s.lastBuild <= std::chrono::seconds(30));
}

}  // namespace

bool refreshUsageIfDueLocked(UsageState& s, bool onlyWhenMissing) {
  return rebuildDueLocked(s, onlyWhenMissing) && startUsageRebuildLocked(s);
}

bool claimUsageRebuildLocked(UsageState& s, bool onlyWhenMissing) {
  if (!rebuildDueLocked(s, onlyWhenMissing)) return false;
  s.building = true;
  return true;
}

void launchUsageRebuild() {
  try {
    std::thread(util::guarded("usage rebuild", [] { rebuildUsage(); })).detach();
    return;
  } catch (const std::system_error& e) { util::logf("usage: cannot start a rebuild: %s", e.what()); }
  UsageState& s = usageState();
  std::lock_guard lk(s.mu);
  s.building = false;
  s.idle.notify_all();
}

bool waitUsageIdle(std::chrono::milliseconds timeout) {
  UsageState& s = usageState();
  std::unique_lock lk(s.mu);
  return s.idle.wait_for(lk, timeout, [&] { return !s.building && s.persisting == 0; });
}

void resetUsageStateForTest() {
  waitUsageIdle(std::chrono::seconds(60));
  resetUsageSeedForTest();
  UsageState& s = usageState();
  std::lock_guard lk(s.mu);
  s.cache.reset();
  s.watermarks.reset();
  s.watermarksLoaded = false;
  s.ready = false;
  s.building = false;
  s.lastBuild.reset();
  s.pricing = PricingCache{};
  s.cacheOnDisk = false;
  s.watermarksOnDisk = false;
  s.claims.reset();
  s.claimsLoaded = false;
  s.claimsFresh = false;
}

}  // namespace usage
