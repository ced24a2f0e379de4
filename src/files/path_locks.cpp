#include "files/path_locks.hpp"

#include <mutex>
#include <set>

namespace files {

namespace {

// Never destroyed: a pull job's thread may let go of its lock while the
// process is already running its static destructors.
struct BusyPaths {
  std::mutex mu;
  std::set<std::string> paths;
};

BusyPaths& busyPaths() {
  static auto* b = new BusyPaths();
  return *b;
}

}  // namespace

PathLock::PathLock(std::string path) : path_(std::move(path)) {
  BusyPaths& b = busyPaths();
  std::lock_guard lk(b.mu);
  held_ = b.paths.insert(path_).second;
}

PathLock::~PathLock() {
  if (!held_) return;
  BusyPaths& b = busyPaths();
  std::lock_guard lk(b.mu);
  b.paths.erase(path_);
}

}  // namespace files
