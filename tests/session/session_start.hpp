#pragma once
// How a session made by hand in a test starts out, without a console.
#include <mutex>
#include <string>
#include <vector>

#include "platform/pty.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "util/clock.hpp"

namespace sesstest {

// Archived (and so closed), as a restore leaves a session until its console
// is revived.
inline session::SessionOptions archivedStart() {
  session::SessionOptions o;
  o.console.closed = true;
  o.console.archived = true;
  return o;
}

// Live-looking, its console born at `bornAt`.
inline session::SessionOptions bornAt(util::WallTime at) {
  session::SessionOptions o;
  o.console.bornAt = at;
  return o;
}

// The grid and generation of a console the session does not have.
inline session::SessionOptions grid(int16_t cols, int16_t rows, int64_t epoch) {
  session::SessionOptions o;
  o.console.cols = cols;
  o.console.rows = rows;
  o.console.epoch = epoch;
  return o;
}

// A console that runs nothing a test looks at (a long sleep), for a session
// the test ends the way a console's end does (Session::markPTYExited).
// Closed with the test.
struct IdleConsole {
  session::PtyPtr pty;
  IdleConsole() {
    auto p = platform::Pty::start({"sleep", "600"}, "/", 80, 24, {});
    if (p) pty = *p;
  }
  ~IdleConsole() {
    if (pty) pty->close();
  }
  IdleConsole(const IdleConsole&) = delete;
  IdleConsole& operator=(const IdleConsole&) = delete;
};

// Live, with `console` as its console.
inline session::SessionOptions liveOn(const IdleConsole& console) {
  session::SessionOptions o;
  o.console.live = console.pty;
  return o;
}

// The last console `m` started (as it starts them otherwise): the returned
// function reads it.
inline std::function<session::PtyPtr()> lastConsoleOf(session::Manager& m) {
  struct Last {
    std::mutex mu;
    session::PtyPtr console;
  };
  auto last = std::make_shared<Last>();
  m.startConsole = [inner = m.startConsole, last](const std::vector<std::string>& argv, const std::string& dir, int c,
                                                  int r, const std::vector<std::string>& env) {
    auto p = inner ? inner(argv, dir, c, r, env) : platform::Pty::start(argv, dir, c, r, env);
    if (p) {
      std::lock_guard lk(last->mu);
      last->console = *p;
    }
    return p;
  };
  return [last] {
    std::lock_guard lk(last->mu);
    return last->console;
  };
}

}  // namespace sesstest
