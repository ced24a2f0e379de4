/*
 * Keeps the gzip form of files in memory, one version per path, within a byte budget. The first
 * request to miss puts in an entry without a body, compresses with the mutex released, and settles
 * the entry. Requests for the same version meanwhile either block or leave a callback in it.
 * Finished entries are also in a list ordered by last use, from whose far end the budget is
 * enforced.
 */
#include "net/gzip_cache.hpp"

#include <unistd.h>

#include <cerrno>

#include "net/gzip.hpp"

namespace net {

GzipCache::GzipCache(GzipCacheOptions o) : o_(std::move(o)) {}

bool GzipCache::keeps(const struct stat& st) const {
  // Both limits are held against the uncompressed size, known before any work is done.
  return S_ISREG(st.st_mode) && st.st_size <= o_.maxFile && static_cast<size_t>(st.st_size) <= o_.maxBytes;
}

// The change time is included because a program can set the modification time back after a
// rewrite, but not the change time.
GzipCache::Version GzipCache::versionOf(const struct stat& st) {
  auto ns = [](const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return {uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

size_t GzipCache::heldBytes() const {
  std::lock_guard lk(mu_);
  return held_;
}

GzipCache::Body GzipCache::get(const std::string& path, int fd, const struct stat& st,
                               std::function<void(Body)> later) {
  const Version v = versionOf(st);
  bool publish = true;
  {
    std::unique_lock lk(mu_);
    for (;;) {
      auto it = entries_.find(path);
      if (it == entries_.end() || it->second.v != v) break;
      Entry& e = it->second;
      if (e.body) {
        // Splicing moves the list node without copying it, so the iterator in the entry stays
        // valid.
        uses_.splice(uses_.begin(), uses_, e.use);
        return e.body;
      }
      if (later) {
        // settle takes this callback and runs it on the thread that compresses.
        e.waiters.push_back(std::move(later));
        lk.unlock();
        if (o_.onWait) o_.onWait();
        return nullptr;
      }
      made_.wait(lk);  // then looks again: made, failed, or replaced
    }
    auto it = entries_.find(path);
    if (it != entries_.end() && !it->second.body) {
      // Another version is being made for others: this one is made for
      // this request alone.
      publish = false;
    } else {
      if (it != entries_.end()) {
        // A finished but outdated version makes room, its size taken off the total first.
        held_ -= it->second.body->size();
        uses_.erase(it->second.use);
        entries_.erase(it);
      }
      // The null body marks the version as being made. It is not in the use list yet, so eviction
      // can't reach it.
      entries_.emplace(path, Entry{v, nullptr, {}, uses_.end()});
    }
  }
  // Those waiting for it are answered whatever happens here.
  Body body;
  try {
    // An exception leaving here would skip settle, and the unfinished entry would block its
    // waiters for good.
    body = compress(fd, st);
  } catch (...) { body = nullptr; }
  // A file changed while it was read may have given either version's
  // bytes: they answer the requests that asked meanwhile, and are not kept.
  struct stat after {};
  bool keep = body && ::fstat(fd, &after) == 0 && versionOf(after) == v;
  if (publish) settle(path, v, body, keep);
  return body;
}

void GzipCache::settle(const std::string& path, const Version& v, const Body& body, bool keep) {
  std::vector<std::function<void(Body)>> waiters;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(path);
    // Only the unfinished entry of this same version may be settled.
    if (it == entries_.end() || it->second.v != v || it->second.body) return;
    waiters.swap(it->second.waiters);
    if (!keep) {
      entries_.erase(it);
    } else {
      it->second.body = body;
      uses_.push_front(path);
      it->second.use = uses_.begin();
      held_ += body->size();
      // The least recently used go first, this one last.
      while (held_ > o_.maxBytes && uses_.size() > 1) {
        auto old = entries_.find(uses_.back());
        held_ -= old->second.body->size();
        entries_.erase(old);
        uses_.pop_back();
      }
    }
    // Also after a failure: a blocked request then finds no entry and compresses the file itself.
    made_.notify_all();
  }
  // Run with the mutex released, so a callback may use the cache again; after a failure it gets
  // null.
  for (auto& fn : waiters) fn(body);
}

GzipCache::Body GzipCache::compress(int fd, const struct stat& st) {
  if (o_.beforeCompress) o_.beforeCompress();
  auto out = std::make_shared<std::string>();
  out->reserve(static_cast<size_t>(st.st_size) / 2 + 64);
  GzipCompressor gz([&](std::string_view b) {
    out->append(b);
    return true;
  });
  std::string buf(256 * 1024, '\0');
  for (off_t at = 0;;) {
    // Positioned reads leave the caller's file offset alone, and an interrupted read is repeated
    // at the same place.
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return nullptr;
    if (n == 0) break;
    if (!gz.write(std::string_view(buf.data(), static_cast<size_t>(n)))) return nullptr;
    at += n;
  }
  if (!gz.close()) return nullptr;
  // The budget counts size, not capacity, so spare room from the first guess is given back.
  out->shrink_to_fit();
  return out;
}

}  // namespace net
