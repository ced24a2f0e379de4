#include "notify/hook_endpoint.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "net/reply.hpp"
#include "notify/excerpts.hpp"
#include "notify/notifier.hpp"
#include "notify/watchers.hpp"
#include "session/manager.hpp"
#include "session/run_ledger.hpp"
#include "session/session.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace notify {
namespace {

constexpr size_t kSummaryBytes = 400;
constexpr size_t kTranscriptBytes = 512;
constexpr size_t kAgentBytes = 60;
constexpr size_t kArgPreviewBytes = 200;
constexpr size_t kHookTailChars = 300;
constexpr size_t kLedgerSummaryChars = 200;

// Exact byte cut: a character split here is written as U+FFFD when the
// event is encoded.
std::string firstBytes(const std::string& s, size_t n) { return s.size() <= n ? s : s.substr(0, n); }

// The path with links resolved, when it names an existing regular file.
std::optional<std::string> regularFile(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  struct stat st {};
  if (::stat(buf, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::string(buf);
}

// The turn state a hook report sets, "" for none.
std::string hookTurnState(const std::string& type, const std::string& state) {
  if (type == "done") return "done";
  if (type == "error") return "error";
  if (type == "approval") return "waiting";
  if (type == "status") {
    if (state == "running") return "running";
    if (state == "waiting" || state == "waiting_approval") return "waiting";
  }
  return "";
}

// The session whose transcript is the harness's conversation `id`: its
// file name carries the id (Codex's "rollout-<time>-<id>.jsonl", Claude's
// "<id>.jsonl"). Ids shorter than a UUID's first group name nothing.
std::optional<std::string> conversationOwner(session::Manager& m, const std::string& id) {
  if (id.size() < 8) return std::nullopt;
  for (const auto& s : m.List()) {
    const std::string path = s->record().transcriptPath();
    const size_t slash = path.rfind('/');
    std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    if (name.find(id) != std::string_view::npos) return s->ID;
  }
  return std::nullopt;
}

std::mutex gDoneMu;
HookDoneHandler gDone;

HookDoneHandler doneHandler() {
  std::lock_guard lk(gDoneMu);
  return gDone;
}

}  // namespace

void setHookDoneHandler(HookDoneHandler f) {
  std::lock_guard lk(gDoneMu);
  gDone = std::move(f);
}

std::string normalizeHookEventType(std::string_view type, std::string_view state) {
  std::string t = util::toLower(util::trimSpace(type));
  std::string st = util::toLower(util::trimSpace(state));
  if (t == "status") {
    if (st == "done" || st == "completed") return "done";
    if (st == "error" || st == "failed" || st == "timed_out") return "error";
  }
  if (t == "done" || t == "info" || t == "meta" || t == "error" || t == "status" || t == "approval") return t;
  return "info";
}

util::Result<hookRequest> decodeHookRequest(std::string_view body) {
  hookRequest h;
  if (util::trimSpace(body).empty()) return h;
  auto v = util::jsonDecodeFirst(body);
  if (!v) return util::fail(v.error());
  if (v->is_null()) return h;
  if (!v->is_object()) return util::fail("not an object");
  try {
    auto str = [&](std::string_view key, std::string& out) {
      if (auto x = util::jstr(*v, key)) out = *x;
    };
    str("session", h.Session);
    str("type", h.Type);
    str("summary", h.Summary);
    str("tool", h.Tool);
    str("risk", h.Risk);
    str("arg_preview", h.ArgPreview);
    str("parent", h.Parent);
    str("agent", h.Agent);
    str("state", h.State);
    str("transcript_path", h.TranscriptPath);
    str("harness_session_id", h.HarnessSessionId);
    if (auto x = util::jint(*v, "ttl")) h.TTL = *x;
    if (auto x = util::jint(*v, "depth")) h.Depth = *x;
  } catch (const util::JsonTypeError& e) { return util::fail(e.what()); }
  return h;
}

void serveHook(notifier& n, session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "POST")) return;
  // An over-long body is refused like any other bad body, before any of it
  // is decoded.
  auto body = r.readBody(kHookBodyCap);
  if (!body) {
    net::httpError(w, "bad request", 400);
    return;
  }
  auto decoded = decodeHookRequest(*body);
  if (!decoded) {
    net::httpError(w, "bad request", 400);
    return;
  }
  hookRequest h = std::move(*decoded);
  h.Type = normalizeHookEventType(h.Type, h.State);
  // Codex runs every session's turns, and their notify command, in one
  // background server that keeps the environment of the session that
  // started it: the session a report names may not be the one whose
  // conversation it is. The conversation's own session wins; the named one
  // stands when no session has that conversation.
  if (h.Parent.empty() && !h.HarnessSessionId.empty()) {
    if (auto owner = conversationOwner(m, h.HarnessSessionId)) h.Session = *owner;
  }

  session::SessionPtr s;
  if (!h.Session.empty()) {
    s = m.Get(h.Session);
    if (!s) {
      net::httpError(w, "no such session", 404);
      return;
    }
    n.markHookManaged(h.Session);
    std::string path(util::trimSpace(h.TranscriptPath));
    if (!path.empty()) {
      path = std::string(util::cutUTF8(path, kTranscriptBytes));
      // Only a path that names a real file is kept: readers of the ledger
      // and the resume code open it later.
      if (auto real = regularFile(path)) s->record().setTranscriptPath(*real);
    }
  }

  if (h.Type == "meta") {
    net::writeJSON(w, json{{"ok", true}});
    return;
  }
  if (s && h.Parent.empty() && s->suppressRestoredHook(h.Type, h.State)) {
    net::writeJSON(w, json{{"ok", true}, {"suppressed", "restore_startup"}});
    return;
  }
  if (s && h.Parent.empty()) {
    // Any later report of the harness other than "still waiting" means the
    // prompt behind an open approval was answered, at the PC or here.
    if (h.Type != "approval" && hookTurnState(h.Type, h.State) != "waiting") n.resolveApprovals(s->ID);
    if (std::string ts = hookTurnState(h.Type, h.State); !ts.empty()) s->setTurnState(ts);
  }

  if (!h.Parent.empty()) {
    if (!m.Get(h.Parent)) {
      net::httpError(w, "no such parent session", 404);
      return;
    }
    h.Session.clear();
    s.reset();
    h.Agent = firstBytes(h.Agent, kAgentBytes);
    h.Depth = std::clamp<int64_t>(h.Depth, 1, 8);
    if (h.State != "running" && h.State != "failed" && h.State != "completed" && h.State != "timed_out")
      h.State.clear();
  } else {
    h.Agent.clear();
    h.State.clear();
    h.Depth = 0;
  }
  h.Summary = std::string(util::cutUTF8(h.Summary, kSummaryBytes));

  if ((h.Type == "done" || h.Type == "error") && s) {
    const bool hermes = hermesSession(*s);
    std::string trimmed(util::trimSpace(h.Summary));
    bool boiler = hermes && hermesNoticeBoilerplate(h.Summary);
    if (trimmed.empty() || trimmed == "Turn complete" || boiler) {
      std::string tail = tailExcerpt(*s, kHookTailChars);
      if (!tail.empty()) h.Summary = tail;
      else if (boiler) h.Summary.clear();
    }
    session::runLedgerEntry e = s->ledgerEntry(h.Type);
    e.Outcome = h.Type;
    e.ApprovalCountWindow = n.approvalCount(s->ID);
    e.SummaryExcerpt = std::string(util::firstRunes(h.Summary, kLedgerSummaryChars));
    session::appendRunLedger(std::move(e));
    if (h.Type == "done") {
      if (auto done = doneHandler()) done(s->ID, h.Summary);
    }
  }

  if (h.Type == "approval" && !h.Tool.empty()) {
    Event e;
    e.Session = h.Session;
    e.Tool = h.Tool;
    e.ArgPreview = firstBytes(h.ArgPreview, kArgPreviewBytes);
    e.Risk = h.Risk;
    int64_t ttl = std::min<int64_t>(h.TTL, kHookMaxTTLSeconds);
    Event rec = n.emitApprovalEvent(std::move(e), std::chrono::seconds(ttl));
    net::writeJSON(w, eventJSON(rec));
    return;
  }
  auto rec = n.emitTagged(h.Session, h.Type, h.Summary, h.State, h.Parent, h.Agent, int(h.Depth));
  if (!rec) {
    net::writeJSON(w, json(nullptr));
    return;
  }
  net::writeJSON(w, eventJSON(*rec));
}

void handleHook(session::Manager& m, net::ResponseWriter& w, net::Request& r) { serveHook(processNotifier(), m, w, r); }

}  // namespace notify
