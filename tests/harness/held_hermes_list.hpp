#pragma once
// The first Hermes model list held mid-build: the model cache is a pipe, so
// the build started here reads it until the test writes the cache's content.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "harness/hermes_catalog.hpp"
#include "util/eventually.hpp"

class HeldHermesList {
 public:
  HeldHermesList() : cache_(harness::hermesCachePath()) {
    ::unlink(cache_.c_str());
    if (::mkfifo(cache_.c_str(), 0600) != 0) return;
    first_ = std::thread([] { harness::hermesProviderModels(); });
    // A writer can open the pipe once the build has it open for reading.
    eventually([&] { return (fd_ = ::open(cache_.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, std::chrono::seconds(10));
  }
  ~HeldHermesList() {
    release("");
    ::unlink(cache_.c_str());
  }
  HeldHermesList(const HeldHermesList&) = delete;
  HeldHermesList& operator=(const HeldHermesList&) = delete;

  // Whether the build is reading the pipe.
  bool holding() const { return fd_ >= 0; }

  // Gives the build `cache` as the cache's content and waits for it to end.
  bool release(const std::string& cache) {
    bool whole = true;
    if (fd_ >= 0) {
      whole = ::write(fd_, cache.data(), cache.size()) == ssize_t(cache.size());
      ::close(fd_);
      fd_ = -1;
    }
    if (first_.joinable()) first_.join();
    return whole;
  }

 private:
  std::string cache_;
  std::thread first_;
  int fd_ = -1;
};
