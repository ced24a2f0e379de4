// The unstaged changes of a working tree, for clients that show them.
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "files/git_runner.hpp"
#include "files/git_views.hpp"
#include "files/request_auth.hpp"
#include "files/roots.hpp"
#include "net/reply.hpp"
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

// At most kDiffsAtOnce diffs run together (each is a git process reading
// the whole working tree); the others wait for a turn for a while.
class DiffSlots {
 public:
  bool take() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, kSlotWait, [&] { return busy_ < kDiffsAtOnce; })) return false;
    ++busy_;
    return true;
  }
  void give() {
    {
      std::lock_guard lk(mu_);
      --busy_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int busy_ = 0;
};

DiffSlots gSlots;

struct SlotHold {
  bool held = gSlots.take();
  ~SlotHold() {
    if (held) gSlots.give();
  }
};

}  // namespace

bool cutDiffText(std::string& diff) {
  if (diff.size() <= kDiffMax) return false;
  diff.resize(kDiffMax);
  diff += "\n\u2026 (truncated)";
  return true;
}

void handleDiff(net::ResponseWriter& w, net::Request& r) {
  std::string raw(util::trimSpace(r.query("dir")));
  if (raw.empty()) return net::httpError(w, "dir required", 400);
  if (hasNul(raw)) return net::httpError(w, kNulPathError, 400);
  auto [dir, ok] = diffDirAllowed(raw, requestCaller(r));
  if (!ok) return net::httpError(w, "dir not allowed (outside permitted roots)", 403);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return net::httpError(w, "not a directory", 400);
  SlotHold slot;
  if (!slot.held) return net::httpError(w, "too many diffs at once; try again", 429);
  auto deadline = gitDeadlineIn(std::chrono::seconds(10));
  auto d = runGitCombined(deadline, dir, {"diff"}, kDiffRead);
  if (!d.ok)
    return net::writeJSON(w, json{{"dir", dir}, {"ok", false}, {"error", std::string(util::trimSpace(d.out))}});
  auto s = runGitCombined(deadline, dir, {"diff", "--stat"}, kStatRead);
  bool cut = cutDiffText(d.out);
  net::writeJSON(w, json{{"dir", dir}, {"ok", true}, {"stat", s.out}, {"diff", d.out}, {"truncated", cut}});
}

}  // namespace files
