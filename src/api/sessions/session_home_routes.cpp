/*
 * Serves two settings: the stored policy for session homes and the home of a single session. Both
 * handlers check the method first, read one text member through the same capped decoder, and pass
 * it to a normalizer whose empty result means refusal. Nothing is stored until those checks have
 * passed, and the answer to a change reads the value back instead of echoing the request.
 */
#include "api/sessions/session_home_routes.hpp"

#include "harness/chat_capable.hpp"
#include "identity/audit.hpp"
#include "identity/auth.hpp"
#include "identity/stores.hpp"
#include "net/reply.hpp"
#include "session/manager.hpp"
#include "session/prefs.hpp"
#include "session/session_home.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace api {
namespace {

constexpr size_t kControlBodyCap = 4096;

// Reads a JSON object body through the cap and gives the text member `key`
// ("" when absent or null); nullopt for any decoding failure.
std::optional<std::string> decodeTextMember(net::Request& r, std::string_view key) {
  auto body = r.readBody(kControlBodyCap);
  if (!body) return std::nullopt;
  auto v = util::jsonDecodeFirst(*body);
  if (!v) return std::nullopt;
  if (v->is_null()) return std::string();
  if (!v->is_object()) return std::nullopt;
  // jstr throws when the member is there with another type, such as a number; that becomes
  // nullopt, so the callers answer 400 as they do for malformed JSON.
  try {
    return util::jstr(*v, key).value_or("");
  } catch (const util::JsonTypeError&) { return std::nullopt; }
}

}  // namespace

void handlePrefs(net::ResponseWriter& w, net::Request& r) {
  if (r.method == "GET") {
    json out = json::object();
    out["session_home_policy"] = session::currentHomePolicy();
    out["policies"] = json::array({"ayri", "akilli", "ortak"});
    out["default"] = "akilli";
    net::writeJSON(w, out);
    return;
  }
  if (r.method != "PUT" && r.method != "POST") {
    net::methodNotAllowed(w, "GET, PUT, POST");
    return;
  }
  auto value = decodeTextMember(r, "session_home_policy");
  if (!value) {
    net::httpError(w, "bad request", 400);
    return;
  }
  // An empty result is taken as an unknown policy, and the check stands before savePrefs so that a
  // refused value never replaces the stored one.
  std::string policy = session::normalizeHomePolicyStrict(*value);
  if (policy.empty()) {
    net::httpError(w, "unknown session_home_policy", 400);
    return;
  }
  if (!session::savePrefs(policy)) {
    net::httpError(w, "save failed", 500);
    return;
  }
  net::writeJSON(w, json{{"session_home_policy", session::currentHomePolicy()}});
}

void handleSessionHome(session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  if (r.method != "PATCH" && r.method != "POST") {
    net::methodNotAllowed(w, "PATCH, POST");
    return;
  }
  std::string id(util::trimSpace(r.pathValue("id")));
  auto s = m.Get(id);
  if (!s) {
    net::httpError(w, "no such session", 404);
    return;
  }
  auto value = decodeTextMember(r, "home");
  if (!value) {
    net::httpError(w, "bad request", 400);
    return;
  }
  std::string home = session::normalizeHome(*value);
  if (home.empty()) {
    net::httpError(w, "home must be terminal, chat or both", 400);
    return;
  }
  // A copy of the record, so the harness and the provider tested below come from the same read.
  const session::RunInfo rec = s->record().get();
  // Only the homes that include the chat view need a readable conversation; "terminal" skips this
  // test and is open to every session.
  if ((home == "chat" || home == "both") && !harness::chatConversationCapable(rec.harnessId, rec.provider)) {
    json out = json::object();
    out["error"] = "not_chat_capable";
    out["reason"] = "Bu oturumda okunacak bir konusma yok (kabuk oturumu), Sohbete tasinamaz.";
    // SetHome has not run yet, so this is the home that stays in force after the refusal.
    out["home"] = session::HomeValue(*s);
    // The status has to be set before writeJSON sends the body.
    w.writeHeader(409);
    net::writeJSON(w, out);
    return;
  }
  session::SetHome(*s, home);
  identity::auditOf(r).record("session.home", id + " " + home, identity::clientIP(r));
  net::writeJSON(w, json{{"id", id}, {"home", session::HomeValue(*s)}});
}

}  // namespace api
