/*
 * Holds a short, mutex-guarded list of hash states: each upload part takes out what the last one
 * left, extends it and puts it back.
 */
#include "files/upload_hash_state.hpp"

#include <list>
#include <mutex>

namespace files {

namespace {

constexpr size_t kKept = 32;  // uploads resumed at once, at most, that keep their state

struct Entry {
  std::string path;
  dev_t dev;
  ino_t ino;
  off_t size;
  struct timespec mtime;
  util::Sha256Stream hash;
};

std::mutex gHashStateMu;
std::list<Entry> gEntries;  // most recent first

bool same(const Entry& e, const struct stat& st) {
  return e.dev == st.st_dev && e.ino == st.st_ino && e.size == st.st_size && e.mtime.tv_sec == st.st_mtim.tv_sec &&
         e.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

}  // namespace

std::optional<util::Sha256Stream> takeUploadHash(const std::string& path, const struct stat& st) {
  std::lock_guard lk(gHashStateMu);
  for (auto it = gEntries.begin(); it != gEntries.end(); ++it) {
    if (it->path != path) continue;
    std::optional<util::Sha256Stream> out;
    if (same(*it, st)) out = std::move(it->hash);
    // The entry goes even on a mismatch, since a state for a changed file is useless.
    gEntries.erase(it);
    return out;
  }
  return std::nullopt;
}

void keepUploadHash(const std::string& path, const struct stat& st, const util::Sha256Stream& h) {
  std::lock_guard lk(gHashStateMu);
  // Leaves one entry per path, so takeUploadHash can stop at its first match.
  std::erase_if(gEntries, [&](const Entry& e) { return e.path == path; });
  gEntries.push_front(Entry{path, st.st_dev, st.st_ino, st.st_size, st.st_mtim, h});
  // A 33rd path drops the one recorded longest ago; that upload then gets nullopt and its finished
  // file is read whole for the digest.
  if (gEntries.size() > kKept) gEntries.pop_back();
}

void forgetUploadHash(const std::string& path) {
  std::lock_guard lk(gHashStateMu);
  std::erase_if(gEntries, [&](const Entry& e) { return e.path == path; });
}

}  // namespace files
