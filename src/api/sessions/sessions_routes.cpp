#include "api/sessions/sessions_routes.hpp"

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "harness/harness.hpp"
#include "identity/audit.hpp"
#include "identity/auth.hpp"
#include "identity/devices.hpp"
#include "identity/stores.hpp"
#include "net/reply.hpp"
#include "notify/notifier.hpp"
#include "session/manager.hpp"
#include "session/persist.hpp"
#include "session/run_ledger.hpp"
#include "session/session_home.hpp"
#include "term/preview_text.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace api {
namespace {

constexpr size_t kSessionBodyCap = 65536;
constexpr size_t kActiveBodyCap = 4096;
constexpr size_t kRunMaxBytes = 512;
constexpr size_t kTitleMaxChars = 80;
constexpr int kSessionPreviewLines = 24;
constexpr size_t kPreviewRingBytes = 2048;
// The manager's refusal when the table is full, also when the slot was taken
// by a creation that started after this request's own count.
constexpr std::string_view kLimitText = "session limit reached";

// A body read through `cap` and decoded as one JSON object. An empty body
// (nothing but white space) is an empty object when `emptyOK`; null is an
// empty object too. nullopt for anything else that is not an object, a
// malformed or over-long body.
std::optional<json> decodeObjectBody(net::Request& r, size_t cap, bool emptyOK) {
  auto body = r.readBody(cap);
  if (!body) return std::nullopt;
  if (util::trimSpace(*body).empty()) {
    if (emptyOK) return json::object();
    return std::nullopt;
  }
  auto v = util::jsonDecodeFirst(*body);
  if (!v) return std::nullopt;
  if (v->is_null()) return json::object();
  if (!v->is_object()) return std::nullopt;
  return std::move(*v);
}

std::string textMember(const json& obj, std::string_view key) { return util::jstr(obj, key).value_or(""); }

// A 16-bit signed member; JsonTypeError out of range, like any wrong type.
int16_t int16Member(const json& obj, std::string_view key) {
  auto v = util::jint(obj, key);
  if (!v) return 0;
  if (*v < INT16_MIN || *v > INT16_MAX) throw util::JsonTypeError("field " + std::string(key) + " out of range");
  return int16_t(*v);
}

// An object of text values; null or absent is empty.
std::map<std::string, std::string> textMapMember(const json& obj, std::string_view key) {
  std::map<std::string, std::string> out;
  const json* f = util::jfield(obj, key);
  if (!f || f->is_null()) return out;
  if (!f->is_object()) throw util::JsonTypeError("field " + std::string(key) + " is not an object");
  for (auto it = f->begin(); it != f->end(); ++it) {
    if (!it.value().is_string()) throw util::JsonTypeError("field " + std::string(key) + " holds a non-text value");
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

struct createRequest {
  std::string Shell, Title, Cwd, Run;
  int16_t Cols = 0, Rows = 0;
  std::map<std::string, std::string> Env;
  std::string HarnessID, Model, Provider, Role, ParentRunID;
};

std::optional<createRequest> decodeCreate(net::Request& r) {
  auto obj = decodeObjectBody(r, kSessionBodyCap, true);
  if (!obj) return std::nullopt;
  try {
    createRequest c;
    c.Shell = textMember(*obj, "Shell");
    c.Title = textMember(*obj, "Title");
    c.Cwd = textMember(*obj, "Cwd");
    c.Run = textMember(*obj, "Run");
    c.Cols = int16Member(*obj, "Cols");
    c.Rows = int16Member(*obj, "Rows");
    c.Env = textMapMember(*obj, "Env");
    c.HarnessID = textMember(*obj, "harness_id");
    c.Model = textMember(*obj, "model");
    c.Provider = textMember(*obj, "provider");
    c.Role = textMember(*obj, "role");
    c.ParentRunID = textMember(*obj, "parent_run_id");
    return c;
  } catch (const util::JsonTypeError&) { return std::nullopt; }
}

// The send request: the text and whether an Enter follows (absent: true).
std::optional<std::pair<std::string, bool>> decodeSend(net::Request& r) {
  auto obj = decodeObjectBody(r, kSessionBodyCap, true);
  if (!obj) return std::nullopt;
  try {
    return std::make_pair(textMember(*obj, "Text"), util::jbool(*obj, "Enter").value_or(true));
  } catch (const util::JsonTypeError&) { return std::nullopt; }
}

// The active request: (sid, origin). Unlike the session routes, an empty
// body is refused.
std::optional<std::pair<std::string, std::string>> decodeActive(net::Request& r) {
  auto obj = decodeObjectBody(r, kActiveBodyCap, false);
  if (!obj) return std::nullopt;
  try {
    return std::make_pair(textMember(*obj, "sid"), textMember(*obj, "origin"));
  } catch (const util::JsonTypeError&) { return std::nullopt; }
}

json sessionRow(session::Session& s) {
  json row = s.runtimeRow();
  const session::RunInfo rec = s.record().get();
  const int64_t savedAt = s.status().savedAt;
  auto [cols, rows] = s.Grid();
  row["id"] = s.ID;
  row["shell"] = s.Shell;
  row["title"] = rec.title;
  row["workspace"] = rec.workspace;
  row["closed"] = s.Closed();
  row["archived"] = s.Archived();
  row["cols"] = cols;
  row["rows"] = rows;
  row["activeAgeMs"] = s.ActivityAgeMs();
  if (!rec.provider.empty()) row["provider"] = rec.provider;
  row["home"] = session::HomeValue(s);
  if (savedAt > 0 && !s.hasLivePTY()) row["savedAt"] = savedAt;
  if (const session::RunInfo exit = s.record().get(); !exit.exitReason.empty()) {
    row["exit_reason"] = exit.exitReason;
    row["exit_detail"] = exit.exitDetail;
    row["exit_code"] = exit.exitCode;
  }
  return row;
}

void listSessions(session::Manager& m, net::ResponseWriter& w) {
  json rows = json::array();
  for (const auto& s : m.List()) rows.push_back(sessionRow(*s));
  net::writeJSON(w, json{{"sessions", std::move(rows)}});
}

void createSession(session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  if (m.List().size() >= size_t(session::kMaxSessions)) {
    net::httpError(w, kLimitText, 429);
    return;
  }
  auto req = decodeCreate(r);
  if (!req) {
    net::httpError(w, "bad request", 400);
    return;
  }
  // A folder that is not there is refused, never swapped for another.
  if (std::string problem = session::workspaceProblem(req->Cwd); !problem.empty()) {
    net::httpError(w, problem, 400);
    return;
  }
  // Cut at a character boundary: the run is answered as JSON and may be
  // typed into a console.
  std::string run(util::cutUTF8(req->Run, kRunMaxBytes));
  if (!req->Model.empty() && !req->HarnessID.empty() && !run.empty()) {
    if (auto [man, ok] = harness::findHarness(req->HarnessID); ok) {
      run = harness::applyModelFlag(run, req->Model, man);
      if (!req->Provider.empty() && man.ID == "hermes") run = harness::applyHermesProviderSwap(run, req->Provider);
    }
  }
  // Entries of "Env" reach the child only through a known harness's list.
  std::map<std::string, std::string> extra;
  if (!req->HarnessID.empty()) {
    if (auto [man, ok] = harness::findHarness(req->HarnessID); ok)
      extra = harness::filterHarnessEnv(req->Env, man, session::sessionEnvKeyAllowed);
  }
  auto created = m.Create(req->Shell, req->Title, req->Cwd, run, req->Cols, req->Rows, extra);
  if (!created) {
    // Two requests can both pass the count above; the manager counts again
    // under its lock (creations in progress included) and the loser is
    // told the same as a request that came when the table was full.
    if (created.error().starts_with(kLimitText)) {
      net::httpError(w, kLimitText, 429);
    } else {
      net::httpError(w, created.error(), 500);
    }
    return;
  }
  session::SessionPtr s = *created;
  s->setIdentity(req->HarnessID, req->Model, req->Role, req->ParentRunID);
  if (!keepOrRefuse(m, s, w)) return;
  s->startCodexTranscriptCapture();
  session::appendRunLedger(s->ledgerEntry("start"));
  std::string addr = identity::clientIP(r);
  identity::auditOf(r).record("session.create", s->ID + " " + req->Shell, addr);
  std::string tok = identity::httpTokenFromRequest(r);
  if (!tok.empty() && !identity::isOwnerToken(tok)) {
    if (auto dev = identity::devicesOf(r).Snapshot(tok)) identity::noteDeviceAccess(r, addr, "exec", *dev);
  }
  net::writeJSON(w, json{{"id", s->ID}, {"run", s->record().get().run}});
}

}  // namespace

// The durable host promises that a session outlives it: one whose first
// snapshot cannot be written (a full disk) is refused, not half-made.
void writeCannotKeep(net::ResponseWriter& w) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(507);
  w.write(util::jsonEncode(json{{"error", session::kCannotKeepSessionText}}) + "\n");
}

bool keepOrRefuse(session::Manager& m, const session::SessionPtr& s, net::ResponseWriter& w) {
  if (session::keepNewSession(m, s)) return true;
  writeCannotKeep(w);
  return false;
}

namespace {

void removeSession(session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  std::string id = r.query("id");
  // Session ids are "s" and a counter, and the id names the snapshot file
  // that removal deletes: any other text names no session and must not
  // reach the file system.
  if (session::validSessionID(id)) m.Remove(id);
  identity::auditOf(r).record("session.delete", id, identity::clientIP(r));
  w.writeHeader(204);
}

// `s` without the white space (Unicode's) at both ends.
std::string_view trimUnicodeSpace(std::string_view s) {
  size_t b = 0, len = 0;
  while (b < s.size() && util::isUnicodeSpace(util::decodeRune(s, b, len))) b += len;
  size_t e = s.size();
  while (e > b) {
    size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t c = util::decodeRune(s, start, len);
    if (start + len != e || !util::isUnicodeSpace(c)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace

std::string sanitizeTitle(std::string_view title) {
  std::vector<char32_t> kept;
  for (size_t i = 0; i < title.size() && kept.size() < kTitleMaxChars;) {
    size_t len = 0;
    char32_t c = util::decodeRune(title, i, len);
    i += len;
    if (c < 0x20 || c == 0x7f) continue;
    kept.push_back(c);
  }
  // White space at the ends includes the Unicode spaces (no-break space,
  // ideographic space ...): a title of nothing but those is no title.
  size_t b = 0, e = kept.size();
  while (b < e && util::isUnicodeSpace(kept[b])) ++b;
  while (e > b && util::isUnicodeSpace(kept[e - 1])) --e;
  if (b == e) return "session";
  std::string out;
  for (size_t i = b; i < e; ++i) util::appendRune(out, kept[i]);
  return out;
}

// The session named by `id`, or null after answering 404 "no session".
static session::SessionPtr sessionOr404(session::Manager& m, net::ResponseWriter& w, const std::string& id) {
  auto s = m.Get(id);
  if (!s) net::httpError(w, "no session", 404);
  return s;
}

void handleSessions(session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  if (r.method == "GET") return listSessions(m, w);
  if (r.method == "POST") return createSession(m, w, r);
  if (r.method == "DELETE") return removeSession(m, w, r);
  net::methodNotAllowed(w, "GET, POST, DELETE");
}

void handleFlush(session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "POST")) return;
  // A write that failed (a full disk) is not reported as flushed.
  if (!session::snapshotChanged(m)) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(500);
    w.write(util::jsonEncode(json{{"flushed", false}}) + "\n");
    return;
  }
  net::writeJSON(w, json{{"flushed", true}});
}

void handleSessionRename(session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "POST")) return;
  std::string id = r.query("id");
  auto s = sessionOr404(m, w, id);
  if (!s) return;
  std::string title = sanitizeTitle(r.query("title"));
  s->record().setTitle(title);
  const bool archived = s->Archived();
  // No snapshot loop writes an archived session again; live ones are left
  // to the durable host's periodic snapshots.
  if (archived) session::persistOne(session::snapshot(*s));
  identity::auditOf(r).record("session.rename", id + " " + title, identity::clientIP(r));
  net::writeJSON(w, json{{"id", id}, {"title", title}});
}

void handleSessionSend(session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "POST")) return;
  std::string id = r.query("id");
  auto s = sessionOr404(m, w, id);
  if (!s) return;
  auto req = decodeSend(r);
  if (!req) {
    net::httpError(w, "bad request", 400);
    return;
  }
  auto& [text, enter] = *req;
  if (s->Closed() || s->Archived()) {
    net::httpError(w, "session not live", 409);
    return;
  }
  s->WriteSubmit(text, enter);
  identity::auditOf(r).record("session.send", id, identity::clientIP(r));
  net::writeJSON(w, json{{"id", id}, {"sent", text.size()}});
}

void handleSessionPreview(session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "GET")) return;
  std::string id = r.query("id");
  auto s = sessionOr404(m, w, id);
  if (!s) return;
  std::string text = s->previewText(kSessionPreviewLines);
  // A blank screen: the last output instead, as the text a terminal shows
  // of it (raw bytes would carry screen clears and scrollback wipes into
  // whatever prints the preview).
  if (text.empty()) {
    auto [cols, rows] = s->Grid();
    text = term::previewFromScreen(term::screenTextOfOutput(s->ringTail(kPreviewRingBytes), cols, rows),
                                   kSessionPreviewLines);
  }
  net::writeJSON(w, json{{"id", id}, {"preview", util::toValidUTF8(text)}});
}

void handleActive(session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  if (r.method == "GET") {
    auto [sid, rev] = m.activeSessionSnapshot();
    if (!sid.empty() && !m.Get(sid)) sid.clear();
    net::writeJSON(w, json{{"sid", sid}, {"revision", rev}});
    return;
  }
  if (!net::requireMethod(w, r, "POST")) return;
  auto req = decodeActive(r);
  if (!req) {
    net::httpError(w, "bad request", 400);
    return;
  }
  auto& [rawSid, origin] = *req;
  std::string sid(trimUnicodeSpace(rawSid));
  if (sid.empty()) {
    net::httpError(w, "missing sid", 400);
    return;
  }
  auto [rev, ok] = m.setActiveSession(sid);
  if (!ok) {
    net::httpError(w, "unknown session", 404);
    return;
  }
  notify::processNotifier().BroadcastActive(sid, origin, rev);
  net::writeJSON(w, json{{"ok", true}, {"sid", sid}, {"revision", rev}});
}

}  // namespace api
