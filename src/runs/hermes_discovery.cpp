#include "runs/hermes_discovery.hpp"

#include <atomic>
#include <thread>

#include "harness/resume.hpp"
#include "session/session.hpp"
#include "util/bounded_queue.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"
#include "util/thread_guard.hpp"

namespace runs {
namespace {

constexpr auto kListDeadline = std::chrono::seconds(20);
// A launcher that is missing or lists nothing is not asked again at every
// chat request.
constexpr auto kPauseAfterMiss = std::chrono::seconds(45);

using AnswerQueue = util::BoundedQueue<std::string>;

// The background half: runs the list without the session lock and records
// the result. Always clears the running mark, so an unexpected error cannot
// block discovery for the session for good.
void discover(const std::shared_ptr<session::Session>& s, util::WallTime bornAt, const std::string& workspace,
              const std::shared_ptr<AnswerQueue>& answer) {
  std::string found;
  try {
    auto [out, err] = harness::runHermesSessionsList(kListDeadline, workspace);
    if (err.empty() || !util::trimSpace(out).empty()) found = harness::hermesPickSessionID(out, bornAt);
  } catch (const std::exception& e) {
    util::logf("hermes discovery %s: %s", s->ID.c_str(), e.what());
    found.clear();
  }
  // The screen scan may have recorded an id meanwhile; it stays.
  found = s->harnessWatch().finishHermesDiscovery(found, util::now());
  answer->tryPut(std::move(found));
}

}  // namespace

std::string hermesDiscoverSessionID(const std::shared_ptr<session::Session>& s, std::chrono::milliseconds wait) {
  if (!s) return "";
  util::WallTime bornAt;
  std::string workspace;
  {
    bornAt = s->consoleBornAt();
    session::HarnessWatch::DiscoveryStart d =
        s->harnessWatch().beginHermesDiscovery(bornAt != util::WallTime{}, util::now(), kPauseAfterMiss);
    if (!d.recorded.empty()) return d.recorded;
    if (!d.start) return "";
    workspace = s->record().workspace();
  }
  // Capacity 1: the discovery can always leave its answer, even once this
  // caller has stopped waiting.
  auto answer = std::make_shared<AnswerQueue>(1);
  try {
    std::thread(util::guarded("hermes discovery", [s, bornAt, workspace, answer] {
      discover(s, bornAt, workspace, answer);
    })).detach();
  } catch (const std::system_error& e) {
    util::logf("hermes discovery %s: %s", s->ID.c_str(), e.what());
    s->harnessWatch().cancelHermesDiscovery();
    return "";
  }
  return answer->take(wait).value_or("");
}

}  // namespace runs
