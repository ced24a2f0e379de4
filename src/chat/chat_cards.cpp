/*
 * Builds the cards of the conversation list and the harness manifests of the launch sheet.
 * chatSessionCards walks the manager's sessions, lets each adopt a transcript, turns it into a
 * card with chatSessionSnapshot and passes the result to sortChatCards. A snapshot first copies
 * the session's own data under its mutex, then adds what the transcript file on disk tells, such
 * as its size, a later time or a better title. Cards are plain copies and do not follow the
 * session afterwards. chatLaunchHarnesses stands apart and works from the built-in harness table.
 */
#include "chat/chat_cards.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "chat/hermes_session.hpp"
#include "chat/titles.hpp"
#include "chat/transcript_location.hpp"
#include "harness/builtin_table.hpp"
#include "harness/chat_capable.hpp"
#include "harness/claude_catalog.hpp"
#include "harness/codex_catalog.hpp"
#include "harness/health.hpp"
#include "harness/install_status.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "session/session_home.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace chat {
namespace {

constexpr auto kStaleRunning = std::chrono::seconds(90);

util::WallTime fileTime(const struct stat& st) {
  return util::WallTime(std::chrono::duration_cast<util::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

// Empty optional texts are left out as keys, while the id, title, state, flags and byte count are
// written even when empty or zero. The time in `updated` stays internal; readers get updatedAt.
ordered_json toJSON(const chatSessionCard& c) {
  ordered_json o;
  o["id"] = c.id;
  o["title"] = c.title;
  if (!c.workspace.empty()) o["workspace"] = c.workspace;
  if (!c.harnessID.empty()) o["harness_id"] = c.harnessID;
  if (!c.provider.empty()) o["provider"] = c.provider;
  if (!c.model.empty()) o["model"] = c.model;
  if (!c.role.empty()) o["role"] = c.role;
  o["state"] = c.state;
  o["live"] = c.live;
  o["archived"] = c.archived;
  o["supported"] = c.supported;
  o["transcript_ready"] = c.transcriptReady;
  o["transcript_file"] = c.transcriptFile;
  o["transcript_bytes"] = c.transcriptBytes;
  if (!c.updatedAt.empty()) o["updated_at"] = c.updatedAt;
  if (!c.home.empty()) o["home"] = c.home;
  return o;
}

std::string staleRunningFallback(std::string_view state, bool closed, bool archived, util::WallTime lastOutput,
                                 util::WallTime now) {
  // A zero lastOutput means no output time is known, so the state is kept. The limit is strict: 90
  // s of silence is still "running", 91 s is "idle".
  if (state == "running" && !closed && !archived && lastOutput != util::WallTime{} && now - lastOutput > kStaleRunning)
    return "idle";
  return std::string(state);
}

chatSessionCard chatSessionSnapshot(const std::shared_ptr<session::Session>& s) {
  chatSessionCard c;
  if (!s) return c;
  {
    // The lock covers just the copying of fields; transcript lookup and file access below run
    // without it.
    std::lock_guard lk(s->mu);
    c.state = staleRunningFallback(s->turnState, s->closed, s->archived, s->lastOutput, util::now());
    c.live = !s->closed && !s->archived;
    c.archived = s->archived;
    c.id = s->ID;
    session::RunInfo rec = s->record().get();
    c.title = std::move(rec.title);
    c.workspace = std::move(rec.workspace);
    c.harnessID = std::move(rec.harnessId);
    c.provider = std::move(rec.provider);
    c.model = std::move(rec.model);
    c.role = std::move(rec.role);
    if (s->lastOutput != util::WallTime{}) {
      c.updated = s->lastOutput;
      c.updatedAt = util::rfc3339Nano(s->lastOutput);
    }
    c.home = s->record().homeValue();
  }
  if (c.title.empty()) c.title = c.harnessID;
  if (c.state.empty()) c.state = c.live ? "idle" : "closed";
  if (isHermesSession(c.harnessID, c.provider)) {
    c.supported = true;
    c.transcriptReady = !hermesChatSessionID(s).empty();
    return c;
  }
  auto loc = resolveTranscript(s);
  // A transcript that was found makes the session supported even when its harness is not listed as
  // chat capable.
  c.supported = loc.found || harness::chatConversationCapable(c.harnessID, c.provider);
  struct stat st {};
  if (loc.found && ::stat(loc.path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    c.transcriptReady = c.transcriptFile = true;
    c.transcriptBytes = int64_t(st.st_size);
    // Compared as times: as text "...:00.5Z" would sort before "...:00Z".
    auto mt = fileTime(st);
    // The later of last output and file change wins. Both fields change together, because sorting
    // uses one and the JSON shows the other.
    if (c.updatedAt.empty() || mt > c.updated) {
      c.updated = mt;
      c.updatedAt = util::rfc3339Nano(mt);
    }
    if (chatGenericTitle(c.title, c.harnessID, c.provider)) {
      std::string t = chatTranscriptTitle(loc.path, c.transcriptBytes);
      if (!t.empty()) c.title = t;
    }
  }
  return c;
}

void sortChatCards(std::vector<chatSessionCard>& cards) {
  // Within the live and the non-live group, cards without a time come last. Equal cards keep the
  // manager's order, since the sort is stable.
  std::stable_sort(cards.begin(), cards.end(), [](const chatSessionCard& a, const chatSessionCard& b) {
    if (a.live != b.live) return a.live;
    bool ha = !a.updatedAt.empty(), hb = !b.updatedAt.empty();
    if (ha != hb) return ha;
    return a.updated > b.updated;
  });
}

std::vector<chatSessionCard> chatSessionCards(session::Manager& m) {
  std::vector<chatSessionCard> cards;
  transcriptScan scan;
  for (const auto& s : m.List()) {
    if (session::HomeValue(*s) == "terminal") continue;
    // Adoption runs before the snapshot, so that the card reflects what it changed.
    adoptTranscript(m, s, &scan);
    cards.push_back(chatSessionSnapshot(s));
  }
  sortChatCards(cards);
  return cards;
}

std::vector<harness::HarnessAdapterManifest> chatLaunchHarnesses() {
  static const char* const kOrder[] = {"claude-code", "codex", "gemini", "hermes", "grok"};
  std::map<std::string, harness::HarnessAdapterManifest> kept;
  // Each manifest is taken by value, so the edits below leave the built-in table as it was.
  for (auto m : harness::builtinHarnesses()) {
    if (!harness::chatConversationCapable(m.ID, m.Provider)) continue;
    auto [status, path] = harness::harnessRuntimeStatus(nullptr, {}, m);
    m.Status = status;
    m.Path = path;
    m.Health = harness::harnessHealth(m);
    harness::reconcileCodexAuth(m);
    harness::reconcileGeminiAuth(m);
    harness::hydrateClaudeCatalog(m);
    harness::hydrateCodexCatalog(m);
    m.HasResume = !util::trimSpace(m.ResumeTemplate).empty();
    m.HasDoneHook = m.ID == "claude-code";
    m.Skills.clear();
    // The key is copied first because the manifest that holds it is moved in the same call.
    std::string id = m.ID;
    kept.insert_or_assign(id, std::move(m));
  }
  std::vector<harness::HarnessAdapterManifest> out;
  // This list also filters: a capable harness whose id is not in kOrder is dropped, and an id
  // without a kept manifest is skipped.
  for (const char* id : kOrder) {
    auto it = kept.find(id);
    if (it != kept.end()) out.push_back(std::move(it->second));
  }
  return out;
}

}  // namespace chat
