#pragma once
// Shared pieces of the hook, watcher, event and cockpit tests: a notifier of
// the test's own, a session manager holding console-less sessions whose
// output is fed by hand, and a scratch state folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "net/recorder.hpp"
#include "notify/notifier.hpp"
#include "realcli_fixtures.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "session/session_start.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace hooktest {

struct Scratch {
  std::string path;
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hooks-test-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    path = p ? p : "";
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

inline std::unique_ptr<notify::notifier> quietNotifier() {
  notify::NotifierConfig cfg;
  cfg.startExpiry = false;
  return std::make_unique<notify::notifier>(std::move(cfg));
}

// A session with an emulator and no console (or `console`, which the test
// may end), entered into the manager.
inline session::SessionPtr addSession(session::Manager& m, const std::string& id, const std::string& shell,
                                      const std::string& provider = "", const std::string& title = "",
                                      int16_t cols = 80, int16_t rows = 24, session::PtyPtr console = nullptr) {
  session::SessionOptions start = sesstest::grid(cols, rows, 1);
  start.console.live = std::move(console);
  auto s = std::make_shared<session::Session>(start);
  s->ID = id;
  s->Shell = shell;
  s->record().update([&](session::RunInfo& rec) {
    rec.title = title;
    rec.provider = provider;
  });
  s->startOutput(term::kRingMinBytes, cols, rows);
  EXPECT_TRUE(m.adopt(s));
  return s;
}

inline void feed(session::Session& s, std::string_view bytes) {
  s.ingestChunk(std::make_shared<const std::string>(bytes));
}

inline std::string turnOf(session::Session& s) { return s.turnStateSnapshot().first; }

// A file captured from the installed CLIs (screens at 100x30, hook payloads).
inline std::string realCLIFixture(const std::string& name) {
  auto text = util::readFile(realCLIPath(name));
  EXPECT_TRUE(text) << name;
  return text.value_or("");
}

}  // namespace hooktest
