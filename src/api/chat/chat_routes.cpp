/*
 * Answers the chat screen's requests, reading turns from a session's transcript file or, for a
 * Hermes session, from an export run on a detached thread. A handler validates its input first,
 * then finds the session, then the transcript, and leaves at the first failure. Hermes views share
 * one count of workers per Hermes id: the request adds itself, and the export thread takes it off
 * when the export ends, even if the request was answered long before. Messages and question
 * answers are submitted to the session under an id the client chose, and a repeat of that id
 * counts as success.
 */
#include "api/chat/chat_routes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "chat/chat_cards.hpp"
#include "chat/chat_latency.hpp"
#include "chat/chat_questions.hpp"
#include "chat/hermes_export.hpp"
#include "chat/hermes_session.hpp"
#include "chat/titles.hpp"
#include "chat/tool_steps.hpp"
#include "chat/transcript_location.hpp"
#include "chat/transcript_pages.hpp"
#include "harness/chat_capable.hpp"
#include "identity/audit.hpp"
#include "identity/auth.hpp"
#include "identity/stores.hpp"
#include "net/event_loop.hpp"
#include "net/reply.hpp"
#include "runs/known_workspaces.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "session/submit_claims.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"
#include "util/thread_guard.hpp"

namespace api {
namespace {

constexpr const char* kContract = "tarvik.chat.v2";
// The body cap is twice the text limit, which leaves room for the keys, the client id and JSON
// escapes. The text limit counts bytes after decoding and trimming, so text in multi-byte
// characters reaches it with fewer than 8192 letters.
constexpr size_t kMessageBodyCap = 16384;
constexpr size_t kMessageTextMax = 8192;
constexpr size_t kAnswerBodyCap = 8192;
constexpr size_t kLatencyBodyCap = 8192;
constexpr int64_t kLagWindowMs = 60000;

// Replies whose members come out in sorted key order while nested records
// (cards, turns) keep their own order.
using Members = std::map<std::string, ordered_json>;
// The map iterates in key order and the ordered object keeps insertion order, so the keys come out
// sorted however the caller listed them.
ordered_json reply(const Members& m) {
  ordered_json o = ordered_json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// Decimal; a missing or malformed value counts as 0.
int64_t queryInt(const net::Request& r, std::string_view name) {
  std::string v = r.query(name);
  int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The end check refuses trailing characters: "12x" gives 0, not 12. A leading plus or space and
  // a number too large for 64 bits also give 0. Negative numbers pass, so callers check the range
  // themselves.
  if (ec != std::errc() || p != v.data() + v.size()) return 0;
  return out;
}

// A limit outside 1 to 500 falls back to the default and is not clamped: 501 gives 200, as do 0
// and a missing value.
size_t pageLimit(int64_t limit) { return (limit >= 1 && limit <= 500) ? size_t(limit) : 200; }

ordered_json turnsJSON(const std::vector<chat::chatTurn>& turns) {
  ordered_json a = ordered_json::array();
  for (const auto& t : turns) a.push_back(chat::toJSON(t));
  return a;
}

// Milliseconds since the transcript was written, -1 outside [0, 60 s).
int64_t serverLagMs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  auto mt = util::WallTime(std::chrono::duration_cast<util::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  int64_t age = std::chrono::duration_cast<std::chrono::milliseconds>(util::now() - mt).count();
  // A file written 1.5 s ago gives 1500. An age of exactly 60000 gives -1, and so does a write
  // time ahead of the clock, whose age is negative.
  return (age >= 0 && age < kLagWindowMs) ? age : -1;
}

// Hermes trouble is logged once per chat session and kind for the process.
void hermesLogOnce(const std::string& sessionID, const std::string& kind, const std::string& msg) {
  static std::mutex mu;
  static std::set<std::string> seen;
  {
    std::lock_guard lk(mu);
    // The newline keeps session id and kind apart within one key. insert reports whether the key
    // was new, so the test and the marking are one step under the lock, and two threads with the
    // same trouble cannot both log it.
    if (!seen.insert(sessionID + "\n" + kind).second) return;
  }
  util::logLine("[hermes] " + msg);
}

// An empty page in the usual shape: the client still gets the session's card, and "reason" tells
// why there are no turns yet. "supported" stays true, unlike in the reply for a harness without
// transcripts.
Members notReady(const std::string& id, const chat::chatSessionCard& card, const std::string& reason) {
  return {{"contract_version", kContract},
          {"supported", true},
          {"ready", false},
          {"reason", reason},
          {"id", id},
          {"session", chat::toJSON(card)},
          {"turns", ordered_json::array()},
          {"cursor", 0},
          {"has_more", false}};
}

void writeNotSupported(net::ResponseWriter& w) {
  net::writeJSON(w, reply({{"supported", false}, {"reason", "no transcript for this harness"}}));
}

std::string trimmed(std::string_view v) { return std::string(util::trimSpace(v)); }

// The export worker's result: a queue of capacity 1 that the worker fills
// without waiting, read by the request until its deadline.
// One request's wait for its export: the result, or the answer already
// given (a deferred reply answered by whichever comes first, the export or
// the deadline).
struct hermesSlot {
  // Guards res and onResult once the export thread runs.
  std::mutex mu;
  std::condition_variable cv;
  // Empty until the export has ended. A failed export fills it too, with the error inside, so a
  // waiting request wakes on failure as well.
  std::optional<chat::hermesExport> res;
  std::function<void(const chat::hermesExport&)> onResult;  // a deferred request's answer
};

// Chat-view workers per Hermes id: the one exporting and the requests waiting
// behind it. A third request is answered at once instead of piling up.
// Never destroyed: a detached export thread may still count itself out
// while the process exits.
std::mutex& workersMu = *new std::mutex;
// Guarded by workersMu. An id has an entry only while its count is above zero.
std::map<std::string, int>& workers = *new std::map<std::string, int>;

// What a chat view of a Hermes session answers: the page of the export, or
// why there is none.
struct hermesAnswer {
  // Copies of what the request asked and what the session looked like then. The deferred callbacks
  // share this object and may use it after the handler has returned, so it holds no reference to
  // the request.
  std::string id, hid;
  chat::chatSessionCard card;
  int64_t after = 0;
  size_t limit = 0;
  std::chrono::milliseconds wait{};

  // Serves two cases: the wait ran out, or both worker places of the id were taken and the request
  // never started an export.
  void slow(net::ResponseWriter& w) const {
    hermesLogOnce(id, "export-slow",
                  "chat: hermes export exceeded " + std::to_string(wait.count() / 1000) + "s for session " + hid +
                      "; answering pending and letting it finish in the background");
    net::writeJSON(w, reply(notReady(id, card, "hermes_export_slow")));
  }

  void page(net::ResponseWriter& w, const chat::hermesExport& got) const {
    // An error counts as failure only when no turns came with it; an export that failed partway
    // still shows what it got.
    if (!got.err.empty() && got.turns.empty()) {
      hermesLogOnce(id, "export-failed", "chat: hermes export failed for session " + hid + ": " + got.err);
      return net::writeJSON(w, reply(notReady(id, card, "hermes_export_failed")));
    }
    // The shared answer is const, so the title and model go into a copy of the card. The export's
    // title replaces only a generic one, and its model only fills a gap.
    chat::chatSessionCard c = card;
    if (!got.title.empty() && chat::chatGenericTitle(c.title, c.harnessID, c.provider)) c.title = got.title;
    if (!got.model.empty() && c.model.empty()) c.model = got.model;
    // The cursor is what the client sends as "after" next time. If the last turn has seq 45 it is
    // 45; an empty page returns the client's own "after", so polling does not start over.
    int64_t cursor = got.turns.empty() ? after : got.turns.back().seq;
    net::writeJSON(w, reply({{"contract_version", kContract},
                             {"supported", true},
                             {"ready", true},
                             {"id", id},
                             {"session", chat::toJSON(c)},
                             {"provider", c.provider},
                             {"turns", turnsJSON(got.turns)},
                             {"cursor", cursor},
                             {"has_more", got.turns.size() >= limit},
                             {"stream", false}}));
  }
};

// Takes a worker place, starts the export on its own thread, then either leaves the answer to
// callbacks or blocks until the export or the deadline. The export is not cancelled at the
// deadline: it runs on and keeps its place until it ends.
void hermesView(net::ResponseWriter& w, net::Request& r, const session::SessionPtr& s, const std::string& id,
                const std::string& hid, chat::chatSessionCard card, std::chrono::milliseconds wait) {
  int64_t after = queryInt(r, "after");
  size_t limit = pageLimit(queryInt(r, "limit"));
  int64_t tail = std::min<int64_t>(queryInt(r, "tail"), 500);
  // Read here on the request's thread; the export thread gets the number only and does not hold
  // the session.
  uint64_t seq = s->ringSeq();
  auto answer = std::make_shared<const hermesAnswer>(hermesAnswer{id, hid, std::move(card), after, limit, wait});
  {
    std::lock_guard lk(workersMu);
    // Test and increment happen under one lock, so two requests cannot both take the last place.
    if (workers[hid] >= 2) return answer->slow(w);
    workers[hid]++;
  }
  auto slot = std::make_shared<hermesSlot>();
  // With a deferred reply no worker waits for the export: it answers when
  // it is done, or a timer on the connection's loop answers "slow" first.
  std::shared_ptr<net::DeferredReply> deferred = w.deferReply();
  if (deferred) {
    // Set before the thread is started, so it needs no lock here.
    slot->onResult = [deferred, answer](const chat::hermesExport& got) {
      deferred->complete([&](net::ResponseWriter& out) { answer->page(out, got); });
    };
    auto timer = net::LoopTimer::create(deferred->loop());
    // The callback holds the timer, which keeps it alive after this function returns. Nothing
    // cancels it when the export wins, so complete() is then called twice and the first answer has
    // to stand.
    timer->after(wait, [timer, deferred, answer](bool) {
      deferred->complete([&](net::ResponseWriter& out) { answer->slow(out); });
    });
  }
  // A tail applies to the first load only; a request with "after" set pages forward and its tail
  // is ignored.
  bool wantTail = tail > 0 && after == 0;
  // Everything is captured by value, because the handler may return before the export ends and its
  // writer and request would be gone.
  std::thread(util::guarded("hermes chat export", [slot, hid, after, limit, tail, wantTail, seq] {
    chat::hermesExport res;
    // An exception becomes an error result. Otherwise it would skip the steps below, and the place
    // would stay taken and the request would learn nothing.
    try {
      if (!wantTail) {
        res = chat::hermesChatTurns(hid, after, int64_t(limit), seq);
      } else {
        res = chat::hermesChatTurns(hid, 0, 0, seq);
        // Of 130 turns with a tail of 50, the first 80 are dropped.
        if (int64_t(res.turns.size()) > tail) res.turns.erase(res.turns.begin(), res.turns.end() - tail);
      }
    } catch (const std::exception& e) { res.err = e.what(); }
    {
      std::lock_guard lk(workersMu);
      // The place is given back before the result is delivered, so a client that asks again as
      // soon as it has its answer is not turned away because of this export.
      if (--workers[hid] <= 0) workers.erase(hid);
    }
    std::function<void(const chat::hermesExport&)> onResult;
    {
      std::lock_guard lk(slot->mu);
      slot->res = res;
      // The callback is moved out under the lock and called after it is released, so writing the
      // reply does not hold the slot.
      onResult = std::move(slot->onResult);
      slot->cv.notify_all();
    }
    if (onResult) onResult(res);
  })).detach();
  // From here the reply belongs to the callbacks, and the writer must not be used.
  if (deferred) return;
  std::optional<chat::hermesExport> got;
  {
    std::unique_lock lk(slot->mu);
    // The predicate covers a result that arrived before the wait began, as well as spurious
    // wakeups. After a timeout the thread's own reference keeps the slot alive for the late
    // result.
    slot->cv.wait_for(lk, wait, [&] { return slot->res.has_value(); });
    got = slot->res;
  }
  if (!got) return answer->slow(w);
  answer->page(w, *got);
}

}  // namespace

int hermesViewWorkers(const std::string& hermesID) {
  std::lock_guard lk(workersMu);
  // find does not insert, so asking about an idle id leaves no zero entry in the map.
  auto it = workers.find(hermesID);
  return it == workers.end() ? 0 : it->second;
}

void handleChatView(session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  handleChatViewWith(m, w, r, kChatHermesWait);
}

void handleChatViewWith(session::Manager& m, net::ResponseWriter& w, net::Request& r,
                        std::chrono::milliseconds hermesWait) {
  std::string id = trimmed(r.query("id"));
  if (id.empty()) return net::httpError(w, "id required", 400);
  auto s = m.Get(id);
  if (!s) return net::httpError(w, "no such session", 404);
  auto card = chat::chatSessionSnapshot(s);

  // Hermes sessions branch off before the transcript lookup, since their turns come from the
  // export and not from a transcript file.
  if (chat::isHermesSession(card.harnessID, card.provider)) {
    std::string hid = chat::hermesChatSessionID(s);
    if (hid.empty()) {
      hermesLogOnce(id, "no-session-id",
                    "chat: hermes tab has no session id (discovery found no match); conversation cannot be read");
      return net::writeJSON(w, reply(notReady(id, card, "hermes_session_unmatched")));
    }
    return hermesView(w, r, s, id, hid, card, hermesWait);
  }

  auto loc = chat::adoptTranscript(m, s);
  if (!loc.found) {
    // No file yet for a harness that keeps transcripts means "ask again later"; for other
    // harnesses it is a final "not supported".
    if (card.supported) return net::writeJSON(w, reply(notReady(id, card, "transcript_pending")));
    return writeNotSupported(w);
  }
  int64_t after = queryInt(r, "after");
  size_t limit = pageLimit(queryInt(r, "limit"));
  int64_t tail = queryInt(r, "tail");
  int64_t before = queryInt(r, "before");
  // A missing, malformed or negative "before" reads as less than 1 and selects the tail or forward
  // page; from 1 up it selects the window that precedes that turn.
  if (before < 1) {
    auto page = chat::readTranscriptTailFrom(loc.path, tail, after, limit);
    if (page.turns.empty() && !page.error.empty()) return net::httpError(w, "transcript unreadable", 500);
    // The card is taken again after the read, so that it is no older than the turns sent with it.
    auto fresh = chat::chatSessionSnapshot(s);
    int64_t lag = page.turns.empty() ? -1 : serverLagMs(loc.path);
    return net::writeJSON(w, reply({{"contract_version", kContract},
                                    {"supported", true},
                                    {"ready", true},
                                    {"id", id},
                                    {"session", chat::toJSON(fresh)},
                                    {"provider", fresh.provider},
                                    {"turns", turnsJSON(page.turns)},
                                    {"cursor", page.cursor},
                                    {"reset", page.reset},
                                    {"has_more", page.turns.size() >= limit},
                                    {"tail_start", page.tailStart},
                                    {"server_lag_ms", lag}}));
  }
  auto win = chat::readTranscriptBefore(loc.path, before, tail, limit);
  if (win.turns.empty() && !win.error.empty()) return net::httpError(w, "transcript unreadable", 500);
  auto fresh = chat::chatSessionSnapshot(s);
  net::writeJSON(w, reply({{"contract_version", kContract},
                           {"supported", true},
                           {"ready", true},
                           {"id", id},
                           {"session", chat::toJSON(fresh)},
                           {"turns", turnsJSON(win.turns)},
                           {"before", before},
                           {"tail_start", win.start},
                           {"has_more", false}}));
}

void handleChatToolRun(session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  std::string id = trimmed(r.query("id"));
  int64_t seq = queryInt(r, "seq");
  // A missing or malformed seq has become 0 by now, so this one test covers it too.
  if (id.empty() || seq < 1) return net::httpError(w, "id and seq required", 400);
  auto s = m.Get(id);
  if (!s) return net::httpError(w, "no such session", 404);
  auto loc = chat::adoptTranscript(m, s);
  if (!loc.found) return net::writeJSON(w, reply({{"supported", false}}));
  auto run = chat::parseToolRun(loc.path, seq, 200);
  if (run.steps.empty() && !run.error.empty()) return net::httpError(w, "transcript unreadable", 500);
  ordered_json steps = ordered_json::array();
  for (const auto& st : run.steps) steps.push_back(chat::toJSON(st));
  net::writeJSON(w, reply({{"supported", true}, {"seq", seq}, {"steps", steps}}));
}

void handleChatLaunchOptions(session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  if (r.method != "GET") return net::methodNotAllowed(w, "GET");
  ordered_json providers = ordered_json::array();
  for (const auto& h : chat::chatLaunchHarnesses()) providers.push_back(harness::manifestJSON(h));
  ordered_json workspaces = ordered_json::array();
  for (const auto& ws : runs::knownWorkspaces(m)) workspaces.push_back(ws);
  net::writeJSON(
      w, reply({{"contract_version", "tarvik.chat.launch.v1"}, {"providers", providers}, {"workspaces", workspaces}}));
}

void handleChatSessions(session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  if (r.method != "GET") return net::methodNotAllowed(w, "GET");
  ordered_json cards = ordered_json::array();
  for (const auto& c : chat::chatSessionCards(m)) cards.push_back(chat::toJSON(c));
  net::writeJSON(w, reply({{"contract_version", kContract}, {"sessions", cards}}));
}

void handleChatMessage(session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  if (r.method != "POST") return net::methodNotAllowed(w, "POST");
  auto body = r.readBody(kMessageBodyCap);
  if (!body) return net::httpError(w, "bad request", 400);
  std::string text, clientID;
  // A blank body is not parsed. It leaves the text empty and is refused below as a missing
  // message, not as bad JSON.
  if (!util::trimSpace(*body).empty()) {
    auto v = util::jsonDecodeFirst(*body);
    if (!v || !v->is_object()) return net::httpError(w, "bad request", 400);
    try {
      text = util::jstr(*v, "text").value_or("");
      clientID = util::jstr(*v, "client_message_id").value_or("");
    } catch (const util::JsonTypeError&) { return net::httpError(w, "bad request", 400); }
  }
  text = trimmed(text);
  clientID = trimmed(clientID);
  // Checked after trimming, so surrounding white space neither counts toward the limit nor passes
  // as a message.
  if (text.empty() || text.size() > kMessageTextMax) return net::httpError(w, "message required or too long", 400);
  if (!session::validSubmitID(clientID)) return net::httpError(w, "valid client_message_id required", 400);
  std::string id = trimmed(r.pathValue("id"));
  auto s = m.Get(id);
  if (!s) return net::httpError(w, "no such session", 404);
  const session::RunInfo rec = s->record().get();
  if (!harness::chatConversationCapable(rec.harnessId, rec.provider) &&
      !chat::isHermesSession(rec.harnessId, rec.provider))
    return net::httpError(w, "session has no conversation transcript", 409);
  // At a shell prompt the text would go to the shell as a command instead of to the assistant.
  if (chat::chatHarnessAtShellPrompt(s))
    return net::httpError(w, "assistant is not running; reopen it in Terminal", 409);
  std::string status = s->submitTransaction(clientID, text);
  // A client that lost the reply can resend with the same id: the first submission gives 202, the
  // repeat 200, and the message is typed once. Both are recorded, by ids and without the text.
  if (status == session::kSubmitAccepted || status == session::kSubmitDuplicate) {
    identity::auditOf(r).record("chat.message", id + " " + clientID, identity::clientIP(r));
    w.header().set("Content-Type", "application/json");
    w.writeHeader(status == session::kSubmitAccepted ? 202 : 200);
    w.write(util::jsonEncode(reply(
                {{"contract_version", kContract}, {"id", id}, {"client_message_id", clientID}, {"status", status}})) +
            "\n");
    return;
  }
  if (status == session::kSubmitNotLive) return net::httpError(w, "session not live", 409);
  net::httpError(w, "message not accepted", 400);
}

void handleChatQuestionAnswer(session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  if (r.method != "POST") return net::methodNotAllowed(w, "POST");
  auto body = r.readBody(kAnswerBodyCap);
  if (!body) return net::httpError(w, "bad request", 400);
  auto v = util::jsonDecodeFirst(*body);
  if (!v || !v->is_object()) return net::httpError(w, "bad request", 400);
  std::string questionID, answerID;
  std::vector<std::vector<int64_t>> answers;
  try {
    questionID = trimmed(util::jstr(*v, "question_id").value_or(""));
    answerID = trimmed(util::jstr(*v, "client_answer_id").value_or(""));
    // Missing or null "answers" gives an empty list, which is left for the key-step check to
    // judge.
    if (const json* a = util::jfield(*v, "answers"); a && !a->is_null()) {
      if (!a->is_array()) return net::httpError(w, "bad request", 400);
      for (const auto& item : *a) {
        std::vector<int64_t> idx;
        // A null item still adds an empty list, so each answer keeps its position:
        // [{"indexes":[0,2]}, null] becomes [[0,2],[]].
        if (!item.is_null()) {
          if (!item.is_object()) return net::httpError(w, "bad request", 400);
          if (const json* ix = util::jfield(item, "indexes"); ix && !ix->is_null()) {
            if (!ix->is_array()) return net::httpError(w, "bad request", 400);
            for (const auto& n : *ix) {
              // A number written with a fraction, such as 1.0, is refused and not rounded.
              if (!n.is_number_integer()) return net::httpError(w, "bad request", 400);
              idx.push_back(n.get<int64_t>());
            }
          }
        }
        answers.push_back(std::move(idx));
      }
    }
  } catch (const std::exception&) { return net::httpError(w, "bad request", 400); }
  std::string id = trimmed(r.pathValue("id"));
  auto s = m.Get(id);
  if (!s) return net::httpError(w, "no such session", 404);
  auto loc = chat::resolveTranscript(s);
  if (!loc.found) return net::httpError(w, "conversation transcript unavailable", 409);
  auto pending = chat::pendingChatQuestion(loc.path);
  if (!pending.error.empty()) return net::httpError(w, "transcript unreadable", 500);
  // The pending question is read from the transcript at this moment and must have the id the
  // client answered. Without the check, keys meant for an old question could be typed into a newer
  // one.
  if (!pending.question || pending.question->id != questionID)
    return net::httpError(w, "question is no longer pending", 409);
  auto steps = chat::chatQuestionKeySteps(pending.question, answers);
  if (!steps || !session::validSubmitID(answerID)) return net::httpError(w, "valid answer required", 400);
  std::string status = chat::submitQuestionKeys(s, answerID, std::move(*steps));
  // A repeated answer id counts as success, as for messages, but here every other status gives
  // 409.
  if (status != session::kSubmitAccepted && status != session::kSubmitDuplicate)
    return net::httpError(w, "answer not accepted", 409);
  identity::auditOf(r).record("chat.question", id + " " + questionID, identity::clientIP(r));
  net::writeJSON(w, reply({{"contract_version", kContract}, {"status", status}, {"question_id", questionID}}));
}

void handleChatLatencyReport(net::ResponseWriter& w, net::Request& r) {
  if (r.method != "POST") return net::methodNotAllowed(w, "POST", "method not allowed");
  auto body = r.readBody(kLatencyBodyCap);
  if (!body) return net::httpError(w, "bad sample", 400);
  auto v = util::jsonDecodeFirst(*body);
  chat::chatLatencySample sample;
  if (!v || !chat::chatLatencyFromJSON(*v, sample)) return net::httpError(w, "bad sample", 400);
  chat::chatLatencyCheckClientTime(sample);
  // Set by the server after parsing, so a channel sent by the client cannot stand.
  sample.channel = util::runtimeChannel();
  // An empty string means the sample was written. Error details go to the log, and the client gets
  // a general message.
  std::string err = chat::appendChatLatency(sample);
  if (!err.empty()) {
    util::logf("chat latency: %s", err.c_str());
    return net::httpError(w, "cannot record sample", 500);
  }
  w.writeHeader(204);
}

}  // namespace api
