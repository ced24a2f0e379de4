#include "files/path_locks.hpp"

#include <mutex>
#include <set>

namespace files {

namespace {
std::mutex gLocksMu;
std::set<std::string> gBusy;
}  // namespace

PathLock::PathLock(std::string path) : path_(std::move(path)) {
  std::lock_guard lk(gLocksMu);
  held_ = gBusy.insert(path_).second;
}

PathLock::~PathLock() {
  if (!held_) return;
  std::lock_guard lk(gLocksMu);
  gBusy.erase(path_);
}

}  // namespace files
