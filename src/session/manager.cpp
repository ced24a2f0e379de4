#include "session/manager.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "harness/run_text.hpp"
#include "platform/free_memory.hpp"
#include "platform/pty.hpp"
#include "platform/shells_exec.hpp"
#include "session/control_frames.hpp"
#include "session/hooks.hpp"
#include "session/persist.hpp"
#include "session/prefs.hpp"
#include "session/reprint_suppression.hpp"
#include "session/ring_sweeper.hpp"
#include "session/session_home.hpp"
#include "util/env.hpp"
#include "util/strings.hpp"
#include "util/thread_guard.hpp"

namespace session {

std::string userHomeDir() {
  if (std::string h = env::get("HOME"); !h.empty()) return h;
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) return res->pw_dir;
  return "";
}

std::string providerOf(const Session& s) {
  const RunInfo rec = s.record().get();
  std::string p(util::trimSpace(rec.provider));
  if (!p.empty()) return p;
  return std::string(util::trimSpace(harness::providerFromRun(rec.run, s.Shell)));
}

Manager::Manager(net::LoopPool* loops) : sharedLoops_(loops) {}

net::LoopPool& Manager::loops() {
  if (sharedLoops_) return *sharedLoops_;
  std::call_once(loopsOnce_, [this] { loops_ = std::make_unique<net::LoopPool>(); });
  return *loops_;
}

std::shared_ptr<RingSweeper> Manager::ringSweeper() {
  std::call_once(sweeperOnce_, [this] { sweeper_ = RingSweeper::onLoop(loops().bulk(), {}); });
  return sweeper_;
}

Manager::~Manager() {
  std::vector<std::shared_ptr<net::Ticker>> ws;
  {
    std::lock_guard lk(watchMu_);
    ws.swap(watchers_);
  }
  for (auto& w : ws) w->stop();
  if (loops_) {
    // A stopped ticker lets go of its timer on the loop it was armed on.
    // Loops of our own end below, and a timer outliving its loop would
    // touch it, so that work (queued before this) is waited for first.
    std::promise<void> passed;
    auto waited = passed.get_future();
    loops_->bulk().post([&passed] { passed.set_value(); });
    waited.wait();
  }
  ws.clear();
  // Then the loops: consoles and attaches still on them are dropped (and
  // the sweep's timer, which finds its sweeper gone).
  sweeper_.reset();
  loops_.reset();
}

std::shared_ptr<net::Ticker> Manager::startTicker(std::chrono::milliseconds first,
                                                  std::function<std::optional<std::chrono::milliseconds>()> fn) {
  // The watchers' timers share the bulk loop with the ring sweep's.
  auto t = net::Ticker::start(loops().bulk(), first, std::move(fn));
  std::lock_guard lk(watchMu_);
  watchers_.push_back(t);
  return t;
}

ManagerPtr NewManager(net::LoopPool* loops) {
  // A host's floods must not leave megabytes free at the ends of the
  // arenas once they are over.
  platform::keepLittleFreeMemory();
  ManagerPtr m(new Manager(loops));
  (void)runtimeEpoch();
  // The notifier's session callbacks and its watchers first, then the
  // resize settle watcher.
  if (auto& f = sessionHooks().onNewManager) f(*m);
  // The watcher runs no longer than the manager: the manager's destructor
  // stops it and waits for a pass under way, so the raw pointer stays valid
  // for every pass. A resize that holds a repaint back brings the next pass
  // forward.
  Manager* raw = m.get();
  watchReprints(m->startTicker(kReprintIdleCheck, [raw] { return std::optional(raw->settleReprints()); }));
  return m;
}

util::Result<SessionPtr> Manager::Create(const std::string& shell, const std::string& title,
                                         const std::string& workspace, const std::string& run, int16_t cols,
                                         int16_t rows, const std::map<std::string, std::string>& env) {
  std::string id;
  {
    std::lock_guard lk(mu);
    if (int(sessions.size()) + pending >= kMaxSessions)
      return util::fail(util::sprintf("session limit reached (max %d)", kMaxSessions));
    pending += 1;
    seq += 1;
    id = util::sprintf("s%llu", (unsigned long long)seq);
  }
  // The folder the console really starts in is the one recorded: a
  // workspace that is not there (a deleted folder, a relative path) gives
  // the home folder, as an empty one does, never the agent's own folder.
  std::string ws = workspace;
  if (util::trimSpace(ws).empty() || !workspaceProblem(ws).empty()) {
    if (std::string home = userHomeDir(); !home.empty()) ws = home;
  }
  std::vector<std::string> argv = platform::shellCommand(shell);
  std::vector<std::string> envList = sessionEnv(id, env);
  auto [c, r] = clampGrid(cols <= 0 ? 120 : cols, rows <= 0 ? 30 : rows);

  util::Result<PtyPtr> console =
      startConsole ? startConsole(argv, ws, c, r, envList) : platform::Pty::start(argv, ws, c, r, envList);
  if (!console) {
    std::lock_guard lk(mu);
    pending -= 1;
    return util::fail(console.error());
  }

  auto s = std::make_shared<Session>(newSessions);
  s->ID = id;
  s->Shell = shell;
  const std::string home = deriveSessionHome(currentHomePolicy(), "", "", "");
  s->record().update([&](RunInfo& rec) {
    rec.title = title;
    rec.workspace = ws;
    rec.run = run;
    rec.home = home;
  });
  s->startOutput(term::ringMaxBytes(), c, r);
  s->bindConsole(*console, int16_t(c), int16_t(r), weak_from_this());

  {
    std::lock_guard lk(mu);
    pending -= 1;
    sessions[id] = s;
  }
  s->startReader(*console);
  if (auto& f = sessionHooks().emitLifecycle) f("session_start", ws, id, shell);
  return s;
}

std::string workspaceProblem(std::string_view workspace) {
  const std::string ws(workspace);
  if (util::trimSpace(ws).empty()) return "";
  if (!ws.starts_with('/')) return "workspace must be an absolute path: " + ws;
  struct stat st;
  if (::stat(ws.c_str(), &st) != 0) return "workspace does not exist: " + ws;
  if (!S_ISDIR(st.st_mode)) return "workspace is not a folder: " + ws;
  return "";
}

SessionPtr Manager::Get(const std::string& id) {
  std::lock_guard lk(mu);
  auto it = sessions.find(id);
  return it == sessions.end() ? nullptr : it->second;
}

std::vector<SessionPtr> Manager::List() {
  std::lock_guard lk(mu);
  std::vector<SessionPtr> out;
  out.reserve(sessions.size());
  for (const auto& [_, s] : sessions) out.push_back(s);
  // The map orders ids as text (s1, s10, s2); every list shows them by
  // their number, ids without one after, by text.
  std::stable_sort(out.begin(), out.end(), [](const SessionPtr& a, const SessionPtr& b) {
    int64_t x = sessionIDOrdinal(a->ID), y = sessionIDOrdinal(b->ID);
    if ((x > 0) != (y > 0)) return x > 0;
    return x != y ? x < y : a->ID < b->ID;
  });
  return out;
}

bool Manager::adopt(SessionPtr s) {
  std::lock_guard lk(mu);
  if (!s || sessions.count(s->ID)) return false;
  int64_t n = sessionIDOrdinal(s->ID);
  if (n > 0 && uint64_t(n) > seq) seq = uint64_t(n);
  sessions[s->ID] = std::move(s);
  return true;
}

void Manager::Remove(const std::string& id) {
  SessionPtr s;
  {
    std::lock_guard lk(mu);
    auto it = sessions.find(id);
    if (it != sessions.end()) {
      s = it->second;
      sessions.erase(it);
    }
  }
  PtyPtr console;
  if (s) console = s->markRemoved();
  removePersisted(id);
  if (!s) return;
  s->ledgerLogClose("closed");
  s->emitSkarvelEnd();
  if (console) console->close();
  // End every attached client's streams now. For a live console the read
  // loop would do it when it sees the end, but an archived session has no
  // read loop, and its clients would otherwise stay attached to a session
  // that no longer exists.
  s->closeStreams();
}

void Manager::Discard(const std::string& id) {
  if (SessionPtr s = Get(id)) s->skipLedgerClose();
  Remove(id);
}

std::pair<uint64_t, bool> Manager::setActiveSession(const std::string& rawId) {
  std::string id(util::trimSpace(rawId));
  if (id.empty()) return {0, false};
  std::lock_guard lk(mu);
  if (!sessions.count(id)) return {0, false};
  std::lock_guard alk(activeMu);
  activeRev += 1;
  activeSid = id;
  return {activeRev, true};
}

std::pair<std::string, uint64_t> Manager::activeSessionSnapshot() {
  std::lock_guard lk(activeMu);
  return {activeSid, activeRev};
}

std::string Manager::providerFor(const std::string& id) {
  SessionPtr s = Get(id);
  if (!s) return "";
  return providerOf(*s);
}

std::string Manager::nameFor(const std::string& id) {
  SessionPtr s = Get(id);
  if (!s) return "";
  return std::string(util::trimSpace(s->record().title()));
}

}  // namespace session
