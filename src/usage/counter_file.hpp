#pragma once
// A small counter map kept in memory and written to one state file: loaded
// once per process, marked changed by every count, written atomically by a
// flusher on a timer. A failed write leaves the change pending for the next
// tick.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "util/json_fwd.hpp"

namespace net {
class Ticker;
}

namespace usage {

class CounterFile {
 public:
  CounterFile(std::string fileName, std::chrono::seconds every) : fileName_(std::move(fileName)), every_(every) {}

  std::mutex mu;  // guards the owner's map and this object's flags
  // With `mu` held: the owner changed its map.
  void markChangedLocked() { ++version_; }

  // Loads the file once per process through `install` (given the decoded
  // object; not called for a missing, empty or undecodable file).
  void loadOnce(const std::function<void(const json&)>& install);
  // Writes the file when changed; `encode` runs under `mu`.
  bool persist(const std::function<json()>& encode);
  // loadOnce, then a persist every interval (on a worker, a timer of the
  // process's loops in between) for the process's life. Once.
  void startFlusher(const std::function<void(const json&)>& install, const std::function<json()>& encode);
  void resetLocked() {
    loaded_ = false;
    version_ = written_ = 0;
  }
  std::string path() const;

 private:
  std::string fileName_;
  std::chrono::seconds every_;
  std::once_flag flusherOnce_;
  std::shared_ptr<net::Ticker> flusher_;
  bool loaded_ = false;
  uint64_t version_ = 0;  // bumped by every change
  uint64_t written_ = 0;  // the version last written successfully
};

}  // namespace usage
