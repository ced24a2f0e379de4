#pragma once
// Helpers for session tests: a session without a console (output fed
// straight into ingestChunk) and waits on output queues.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../util/eventually.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "util/env.hpp"

namespace sesstest {

// A live-looking session without a console: an emulator of cols x rows and
// console generation 1 (beyond that, `options` as given). Output is fed
// through ingestChunk.
inline session::SessionPtr bareSession(int cols = 80, int rows = 24, size_t ringCap = term::kRingMinBytes,
                                       session::SessionOptions options = {}) {
  options.console.cols = int16_t(cols);
  options.console.rows = int16_t(rows);
  options.console.epoch = 1;
  auto s = std::make_shared<session::Session>(std::move(options));
  s->ID = "s1";
  s->Shell = "bash";
  s->startOutput(ringCap, cols, rows);
  return s;
}

inline void feed(session::Session& s, std::string_view bytes) {
  s.ingestChunk(std::make_shared<const std::string>(bytes));
}

// The ring's bytes (the parser compresses its sealed blocks on another
// loop).
inline std::string ringText(session::Session& s) { return s.ringText(); }

// Takes chunks until their concatenation holds `needle` or the timeout
// passes; everything taken is appended to `seen`.
inline bool takeUntil(session::OutputQueue& q, const std::string& needle, std::string& seen,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Only the part a new chunk can complete is searched again: a flood's
  // megabytes searched whole per chunk take minutes under a sanitizer.
  size_t from = 0;
  auto found = [&] {
    if (seen.find(needle, from) != std::string::npos) return true;
    from = seen.size() >= needle.size() ? seen.size() - needle.size() + 1 : 0;
    return false;
  };
  while (!found()) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    auto c = q.take(std::chrono::duration_cast<std::chrono::milliseconds>(left));
    if (!c) {
      if (q.closed()) return found();
      continue;
    }
    seen.append(**c);
  }
  return true;
}

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return eventually(std::move(pred), timeout);
}

// A temporary folder, removed at the end.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sess-test-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    path = p ? p : "";
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A session manager whose snapshot files and preferences stay inside the
// test's own folder; its shells read no start-up files of the real user
// (quick and quiet). Every session goes at the end.
class ManagerFixture : public ::testing::Test {
 protected:
  ScratchDir dir;
  env::ScopedOverride state{"QUORVEL_BETA_STATE", dir.path + "/sessions"};
  env::ScopedOverride base{"XDG_STATE_HOME", dir.path};
  env::ScopedOverride home{"HOME", dir.path};
  session::ManagerPtr m = session::NewManager();

  void TearDown() override {
    for (auto& s : m->List()) m->Remove(s->ID);
  }

  session::SessionPtr create(const std::string& shell = "bash", const std::string& run = "") {
    auto s = m->Create(shell, "title", dir.path, run, 80, 24, {});
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? *s : nullptr;
  }
};

}  // namespace sesstest
