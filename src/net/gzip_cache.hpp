#pragma once
// The gzip forms of static files, made once per file version and kept in
// memory (bounded, least recently used first out), so a burst of requests
// for a bundle costs one compression, not one per request. A version is
// the file's device, inode, size, modification and change times: a file
// changed in any way is a new version, and a stale form is never served.
#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace net {

struct GzipCacheOptions {
  size_t maxBytes = 64u << 20;  // compressed bytes kept at most
  int64_t maxFile = 32 << 20;   // a larger file is compressed per request
  // Seams for tests: runs before each compression starts, and when a
  // request finds the compression it needs under way.
  std::function<void()> beforeCompress;
  std::function<void()> onWait;
};

class GzipCache {
 public:
  using Body = std::shared_ptr<const std::string>;

  explicit GzipCache(GzipCacheOptions o = {});

  // Whether a file of this status is kept here at all.
  bool keeps(const struct stat& st) const;

  // The gzip form of `path`, open at `fd` with status `st`: kept already,
  // or made here. When another request is making this version, null comes
  // back and `later` runs with the form once it is made (null when that
  // failed), on the thread that made it; without `later` this waits for
  // it. Null too when the file could not be read.
  Body get(const std::string& path, int fd, const struct stat& st, std::function<void(Body)> later);

  // Compressed bytes kept now.
  size_t heldBytes() const;

 private:
  struct Version {
    uint64_t dev, ino;
    int64_t size, mtimeNs, ctimeNs;
    bool operator==(const Version&) const = default;
  };
  struct Entry {
    Version v;
    Body body;  // null while it is being made
    std::vector<std::function<void(Body)>> waiters;
    std::list<std::string>::iterator use;  // place in uses_ once made
  };

  static Version versionOf(const struct stat& st);
  Body compress(int fd, const struct stat& st);
  void settle(const std::string& path, const Version& v, const Body& body, bool keep);

  const GzipCacheOptions o_;
  mutable std::mutex mu_;
  std::condition_variable made_;
  std::map<std::string, Entry> entries_;  // by path: one version each
  std::list<std::string> uses_;           // paths of made entries, most recent first
  size_t held_ = 0;
};

}  // namespace net
