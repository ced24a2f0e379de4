/*
 * Keeps one RunInfo behind a lock: getters hand out copies, and setters trim or cut their input
 * before they store it. The harness id and provider also feed a small set of atomic flags that the
 * output path reads without the lock, so a setter that touches either must call refreshFlags
 * before it unlocks. Identity changes also derive the home again, and runtime changes move a
 * revision that lets readers notice them.
 */
#include "session/run_record.hpp"

#include "harness/harness.hpp"
#include "session/session_home.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace session {

namespace {
// Identity texts (model, role, parent run id) are cut to this many bytes.
constexpr size_t kIdentityMaxBytes = 80;
// A limit in bytes, not characters: a prompt made of four-byte characters keeps at most 2048 of
// them.
constexpr size_t kTaskPromptMaxBytes = 8192;

// Trimmed; cut to at most `max` bytes at the start of a UTF-8 character.
std::string cutIdentity(std::string_view v, size_t max) { return std::string(util::cutUTF8(util::trimSpace(v), max)); }
}  // namespace

bool RunInfo::isHermes() const { return harnessId == "hermes" || provider.find("hermes") != std::string::npos; }

// Hermes matches as a part of the provider name, the others only as a whole: provider "my-hermes"
// counts, "my-claude" does not.
bool RunInfo::screenNamesRuntime() const {
  return isHermes() || harnessId == "claude-code" || provider == "claude" || harnessId == "agy" || provider == "gemini";
}

RunInfo RunRecord::get() const {
  std::lock_guard lk(mu_);
  return info_;
}

std::string RunRecord::title() const {
  std::lock_guard lk(mu_);
  return info_.title;
}

std::string RunRecord::workspace() const {
  std::lock_guard lk(mu_);
  return info_.workspace;
}

std::string RunRecord::provider() const {
  std::lock_guard lk(mu_);
  return info_.provider;
}

std::string RunRecord::transcriptPath() const {
  std::lock_guard lk(mu_);
  return info_.transcriptPath;
}

RuntimeState RunRecord::runtime() const {
  std::lock_guard lk(mu_);
  return {info_.model, info_.effort, info_.runtimeRev};
}

std::tuple<std::string, std::string, int> RunRecord::exitInfo() const {
  std::lock_guard lk(mu_);
  return {info_.exitReason, info_.exitDetail, info_.exitCode};
}

// Provider "claude" gives 1 | 4 = 5, provider "hermes" gives 1 | 2 | 4 = 7. The three bits go out
// in one store, so a single load never mixes old and new ones.
void RunRecord::refreshFlags() {
  flags_.store((info_.provider.empty() ? 0 : kProviderKnown) | (info_.isHermes() ? kHermes : 0) |
                   (info_.screenNamesRuntime() ? kNamesRuntime : 0),
               std::memory_order_release);
}

// Only the copy is made under the lock; normalising works on the local string after it is
// released.
std::string RunRecord::homeValue() const {
  std::string h;
  {
    std::lock_guard lk(mu_);
    h = info_.home;
  }
  h = normalizeHome(h);
  return h.empty() ? "both" : h;
}

void RunRecord::setIdentity(std::string_view policy, const std::string& harnessId, const std::string& model,
                            const std::string& role, const std::string& parentRunId) {
  std::string id = harness::cleanHarnessID(harnessId);
  std::string prov = id.empty() ? "" : harness::providerForHarnessID(id);
  std::string m = cutIdentity(model, kIdentityMaxBytes);
  std::string r = cutIdentity(role, kIdentityMaxBytes);
  std::string p = cutIdentity(parentRunId, kIdentityMaxBytes);
  std::lock_guard lk(mu_);
  if (!id.empty()) {
    info_.harnessId = id;
    // A harness id that maps to no provider leaves the stored provider standing.
    if (!prov.empty()) info_.provider = prov;
  }
  if (!m.empty()) info_.model = m;
  if (!r.empty()) info_.role = r;
  if (!p.empty()) info_.parentRunId = p;
  // Has to come after the assignments above: the home follows from the merged role, harness and
  // provider, including fields this call left alone.
  if (!info_.homeManual) info_.home = deriveSessionHome(policy, info_.role, info_.harnessId, info_.provider);
  refreshFlags();
}

void RunRecord::setTaskPrompt(std::string_view text) {
  auto t = util::trimSpace(text);
  if (t.empty()) return;
  // A cut at a character boundary: a prompt cut inside a character would
  // carry invalid UTF-8 into snapshot files and views.
  std::string cut(util::cutUTF8(t, kTaskPromptMaxBytes));
  std::lock_guard lk(mu_);
  info_.taskPrompt = std::move(cut);
}

// Without `stamp` an earlier submit time stays, so a later state change does not move it.
void RunRecord::setTaskSeedState(std::string_view state, std::string_view source, bool stamp) {
  std::lock_guard lk(mu_);
  info_.taskState = state;
  info_.taskSubmitSource = source;
  if (stamp) info_.taskSubmittedAt = util::now();
}

void RunRecord::setTitle(std::string title) {
  std::lock_guard lk(mu_);
  info_.title = std::move(title);
}

void RunRecord::setWorkspace(std::string workspace) {
  std::lock_guard lk(mu_);
  info_.workspace = std::move(workspace);
}

void RunRecord::setEffort(std::string effort) {
  std::lock_guard lk(mu_);
  info_.effort = std::move(effort);
}

void RunRecord::setHome(std::string home) {
  if (home.empty()) return;
  std::lock_guard lk(mu_);
  info_.home = std::move(home);
  info_.homeManual = true;
}

void RunRecord::setTranscriptPath(std::string path) {
  std::lock_guard lk(mu_);
  info_.transcriptPath = std::move(path);
}

void RunRecord::markSignIn() {
  std::lock_guard lk(mu_);
  info_.signIn = true;
}

void RunRecord::setGuessedConversation(std::string id) {
  std::lock_guard lk(mu_);
  info_.guessedConversation = std::move(id);
}

// The shell alone, neither seen before nor settled, proves nothing and returns the stored answer.
// On a new console, (false, false) changes nothing; (true, false) and then (false, false) gives
// true.
bool RunRecord::noteHarnessPresence(bool running, bool settled) {
  std::lock_guard lk(mu_);
  if (running) {
    harnessSeen_ = true;
    info_.harnessEnded = false;
  } else if (harnessSeen_ || settled) {
    info_.harnessEnded = true;
  }
  return info_.harnessEnded;
}

// Forgets the sighting only; harnessEnded keeps its value until a later look decides it again.
void RunRecord::newConsoleGeneration() {
  std::lock_guard lk(mu_);
  harnessSeen_ = false;
}

// The test and the store share one hold of the lock, so of two callers racing with different names
// the first one wins.
void RunRecord::setProviderIfEmpty(std::string provider) {
  std::lock_guard lk(mu_);
  if (info_.provider.empty()) info_.provider = std::move(provider);
  refreshFlags();
}

void RunRecord::setExit(std::string reason, std::string detail, int code) {
  std::lock_guard lk(mu_);
  info_.exitReason = std::move(reason);
  info_.exitDetail = std::move(detail);
  info_.exitCode = code;
}

std::optional<RuntimeState> RunRecord::setRuntime(const std::string& model, const std::string& effort) {
  std::lock_guard lk(mu_);
  bool changed = false;
  if (!model.empty() && model != info_.model) {
    info_.model = model;
    // Needs the new model already stored, since the launch line is rewritten from info_.model.
    if (info_.isHermes()) info_.run = harness::applyHermesRuntimeSelection(info_.run, info_.model);
    changed = true;
  }
  if (!effort.empty() && effort != info_.effort) {
    info_.effort = effort;
    changed = true;
  }
  if (!changed) return std::nullopt;
  // One step per call, however many fields changed: a new model and a new effort at revision 4
  // together give 5, and repeating the same call returns nothing.
  info_.runtimeRev += 1;
  return RuntimeState{info_.model, info_.effort, info_.runtimeRev};
}

}  // namespace session
