#include "session/session.hpp"

#include "harness/harness.hpp"
#include "platform/pty.hpp"
#include "session/prefs.hpp"
#include "session/session_home.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace session {

Session::Session() = default;
Session::~Session() = default;

namespace {
// Trimmed; cut to at most `max` bytes at the start of a UTF-8 character.
std::string cutIdentity(std::string_view v, size_t max) {
  return std::string(util::cutUTF8(util::trimSpace(v), max));
}
}  // namespace

void Session::setIdentity(const std::string& harnessId, const std::string& model, const std::string& role,
                          const std::string& parentRunId) {
  // Read before taking the lock: the first call reads the preferences file.
  const std::string policy = currentHomePolicy();
  std::lock_guard lk(mu);
  std::string id = harness::cleanHarnessID(harnessId);
  if (!id.empty()) {
    HarnessID = id;
    std::string prov = harness::providerForHarnessID(id);
    if (!prov.empty()) Provider = prov;
  }
  if (auto m = cutIdentity(model, kIdentityMaxBytes); !m.empty()) Model = m;
  if (auto r = cutIdentity(role, kIdentityMaxBytes); !r.empty()) Role = r;
  if (auto p = cutIdentity(parentRunId, kIdentityMaxBytes); !p.empty()) ParentRunID = p;
  if (!homeManual) Home = deriveSessionHome(policy, Role, HarnessID, Provider);
}

void Session::setTaskPrompt(std::string_view text) {
  auto t = util::trimSpace(text);
  if (t.empty()) return;
  // A cut at a character boundary: a prompt cut inside a character would
  // carry invalid UTF-8 into snapshot files and views.
  std::string cut(util::cutUTF8(t, kTaskPromptMaxBytes));
  std::lock_guard lk(mu);
  TaskPrompt = std::move(cut);
}

}  // namespace session
