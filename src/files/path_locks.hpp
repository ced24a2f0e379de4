#pragma once
// One writer per destination path at a time.
#include <string>

namespace files {

// Holds the path while alive when `held()`; false when another writer
// holds it already (the caller answers 409 rather than interleave).
class PathLock {
 public:
  explicit PathLock(std::string path);
  ~PathLock();
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;
  bool held() const { return held_; }

 private:
  std::string path_;
  bool held_ = false;
};

}  // namespace files
