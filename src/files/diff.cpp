// The unstaged changes of a working tree, for clients that show them.
#include <sys/stat.h>

#include <deque>
#include <functional>
#include <future>
#include <mutex>

#include "files/git_denied.hpp"
#include "files/git_runner.hpp"
#include "files/git_views.hpp"
#include "files/request_auth.hpp"
#include "files/roots.hpp"
#include "net/event_loop.hpp"
#include "net/reply.hpp"
#include "net/worker_pool.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace files {

namespace {

constexpr size_t kDiffMax = 200000;
// git is stopped once this much has arrived: a diff that is cut anyway is
// neither read to its end nor held whole, whatever the size of the change.
constexpr size_t kDiffRead = kDiffMax + 1;
constexpr size_t kStatRead = 1u << 20;
constexpr int kDiffsAtOnce = 4;
constexpr auto kSlotWait = std::chrono::seconds(20);

// A request waiting for a turn: called once, with true when a slot became
// its own, or with false when it waited too long.
struct DiffWaiter {
  std::function<void(bool)> fn;
  bool settled = false;  // under the slots' lock
};

// At most kDiffsAtOnce diffs run together (each is a git process reading
// the whole working tree); the others wait for a turn for a while, in
// order, without a thread: a slot that comes free passes straight to the
// oldest waiter.
class DiffSlots {
 public:
  // A slot now (true); else `waiter` (when given) joins the queue.
  bool take(const std::shared_ptr<DiffWaiter>& waiter) {
    std::lock_guard lk(mu_);
    if (busy_ < kDiffsAtOnce) {
      ++busy_;
      return true;
    }
    if (waiter) queue_.push_back(waiter);
    return false;
  }
  void give() {
    std::shared_ptr<DiffWaiter> next;
    {
      std::lock_guard lk(mu_);
      while (!queue_.empty() && !next) {
        next = std::move(queue_.front());
        queue_.pop_front();
        if (next->settled) next.reset();
      }
      if (next) next->settled = true;
      else --busy_;
    }
    if (next) std::exchange(next->fn, nullptr)(true);
  }
  // The waiter's time is up: false when a slot reached it first.
  bool expire(const std::shared_ptr<DiffWaiter>& waiter) {
    std::lock_guard lk(mu_);
    if (waiter->settled) return false;
    waiter->settled = true;
    std::erase(queue_, waiter);
    return true;
  }
  size_t waiting() {
    std::lock_guard lk(mu_);
    return queue_.size();
  }

 private:
  std::mutex mu_;
  int busy_ = 0;
  std::deque<std::shared_ptr<DiffWaiter>> queue_;
};

DiffSlots gSlots;
// Runs the diff in a slot this call owns, and gives the slot back.
void diffInSlot(net::ResponseWriter& w, const std::string& dir, Caller who, const std::function<void()>& inSlot) {
  struct Release {
    ~Release() { gSlots.give(); }
  } release;
  if (inSlot) inSlot();
  auto deadline = gitDeadlineIn(std::chrono::seconds(10));
  auto fail = [&](std::string_view error) {
    net::writeJSON(w, json{{"dir", dir}, {"ok", false}, {"error", std::string(util::trimSpace(error))}});
  };
  auto repo = RepoDeny::of(deadline, dir, who);
  if (!repo) return fail(repo.error());
  auto d = runGitCombined(deadline, dir, withPathspecs({"diff"}, *repo), kDiffRead);
  if (!d.ok) return fail(d.out);
  auto s = runGitCombined(deadline, dir, withPathspecs({"diff", "--stat"}, *repo), kStatRead);
  bool cut = cutDiffText(d.out);
  net::writeJSON(w, json{{"dir", dir}, {"ok", true}, {"stat", s.out}, {"diff", d.out}, {"truncated", cut}});
}

void tooManyDiffs(net::ResponseWriter& w) { net::httpError(w, "too many diffs at once; try again", 429); }

}  // namespace

bool cutDiffText(std::string& diff) {
  if (diff.size() <= kDiffMax) return false;
  diff.resize(kDiffMax);
  diff += "\n\u2026 (truncated)";
  return true;
}

void handleDiff(net::ResponseWriter& w, net::Request& r) { handleDiffWith(w, r, nullptr); }

void handleDiffWith(net::ResponseWriter& w, net::Request& r, std::function<void()> inSlot) {
  std::string raw(util::trimSpace(r.query("dir")));
  if (raw.empty()) return net::httpError(w, "dir required", 400);
  if (hasNul(raw)) return net::httpError(w, kNulPathError, 400);
  const Caller who = requestCaller(r);
  auto [dir, ok] = diffDirAllowed(raw, who);
  if (!ok) return net::httpError(w, "dir not allowed (outside permitted roots)", 403);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return net::httpError(w, "not a directory", 400);
  if (gSlots.take(nullptr)) return diffInSlot(w, dir, who, inSlot);
  // No slot free: the answer comes when one is, or after the wait; the
  // worker goes back meanwhile (a writer that cannot defer waits here).
  auto waiter = std::make_shared<DiffWaiter>();
  std::shared_ptr<net::DeferredReply> deferred = w.deferReply();
  std::promise<bool> turn;
  if (deferred) {
    waiter->fn = [deferred, dir, who, inSlot](bool got) {
      if (!got) return (void)deferred->complete(tooManyDiffs);
      net::WorkerPool::shared().submit([deferred, dir, who, inSlot] {
        if (!deferred->complete([&](net::ResponseWriter& out) { diffInSlot(out, dir, who, inSlot); })) gSlots.give();
      });
    };
  } else {
    waiter->fn = [&turn](bool got) { turn.set_value(got); };
  }
  if (gSlots.take(waiter)) {
    waiter->settled = true;
    if (!deferred) return diffInSlot(w, dir, who, inSlot);
    if (!deferred->complete([&](net::ResponseWriter& out) { diffInSlot(out, dir, who, inSlot); })) gSlots.give();
    return;
  }
  if (deferred) {
    auto timer = net::LoopTimer::create(deferred->loop());
    timer->after(kSlotWait, [timer, waiter](bool) {
      if (gSlots.expire(waiter)) std::exchange(waiter->fn, nullptr)(false);
    });
    return;
  }
  auto got = turn.get_future();
  if (got.wait_for(kSlotWait) != std::future_status::ready && gSlots.expire(waiter)) return tooManyDiffs(w);
  if (!got.get()) return tooManyDiffs(w);
  diffInSlot(w, dir, who, inSlot);
}

size_t diffsWaitingForTest() { return gSlots.waiting(); }

}  // namespace files
