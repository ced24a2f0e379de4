#pragma once
// Whether a few files may have changed since they were last read, told by
// the kernel's change notifications instead of a stat (or a folder listing)
// per look: while nothing changed, a look costs one non-blocking read.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// What is watched: a file (its own changes, and its name in its folder
// being created, replaced, renamed or removed), or the entries of a folder
// whose names start with `prefix` and end with `suffix`. A path that does
// not exist yet is watched for: its nearest existing folder tells when the
// missing part appears.
struct WatchedPath {
  std::string path;
  bool folder = false;
  std::string prefix, suffix;  // folders only
  bool operator==(const WatchedPath&) const = default;
  static WatchedPath file(std::string path) { return {std::move(path), false, "", ""}; }
  static WatchedPath entries(std::string dir, std::string prefix, std::string suffix) {
    return {std::move(dir), true, std::move(prefix), std::move(suffix)};
  }
};

class PathWatch {
 public:
  PathWatch() = default;
  ~PathWatch();
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;

  // Whether anything `paths` names may have changed since the last call:
  // true on the first call, when `paths` differ from the last call's, when
  // the kernel reported a change (or lost track: an overflow, a watched
  // folder removed), and on every call when it cannot watch them at all.
  // Notifications arrive before the write that caused them returns, so a
  // change made before this call is always seen by it. Any thread.
  bool changed(const std::vector<WatchedPath>& paths);

 private:
  struct Watch {
    int wd;
    std::string name;  // the entry that matters in a watched folder ("" any)
    size_t of;         // index in paths_
    bool ancestor;     // watches for a missing part to appear
  };
  bool arm();
  bool watchFolder(const std::string& dir, std::string name, size_t of);
  void disarm();
  bool matters(const Watch& w, std::string_view name) const;

  std::mutex mu_;
  int fd_ = -1;
  bool armed_ = false;
  std::vector<WatchedPath> paths_;
  std::vector<Watch> watches_;
};

}  // namespace util
