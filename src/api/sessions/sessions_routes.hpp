#pragma once
// The plain HTTP routes of the sessions: list, create and remove
// ("/api/sessions"), flush snapshots, rename, send text, preview, and the
// session a client marks as active. The handlers are thin: the session work
// is the manager's; they check, call, record and answer.
#include <memory>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace session {
class Manager;
class Session;
}  // namespace session

namespace api {

// GET: {"sessions":[rows]}; POST: create, {"id","run"}; DELETE ?id=: remove,
// 204. Other methods 405 "method".
void handleSessions(session::Manager& m, net::ResponseWriter& w, net::Request& r);
// POST: writes the snapshot of every changed session, {"flushed":true}; when
// a write fails, 500 {"flushed":false}.
void handleFlush(session::Manager& m, net::ResponseWriter& w, net::Request& r);
// POST ?id=&title=: {"id","title"}; an archived session's file is written at
// once.
void handleSessionRename(session::Manager& m, net::ResponseWriter& w, net::Request& r);
// POST ?id= {"Text","Enter"}: types the text (and the Enter) before answering
// {"id","sent"}.
void handleSessionSend(session::Manager& m, net::ResponseWriter& w, net::Request& r);
// GET ?id=: {"id","preview"}: the last 24 screen lines, else the ring's tail.
void handleSessionPreview(session::Manager& m, net::ResponseWriter& w, net::Request& r);
// POST {"sid","origin"}: marks the active session and announces it;
// GET: {"sid","revision"}.
void handleActive(session::Manager& m, net::ResponseWriter& w, net::Request& r);

// Every route that makes a session ends with this: the session is kept
// (session::keepNewSession), or it is gone and the answer is 507 with the
// reason as JSON; false once answered.
bool keepOrRefuse(session::Manager& m, const std::shared_ptr<session::Session>& s, net::ResponseWriter& w);
// The 507 answer alone, for a creator that learns of the failure later.
void writeCannotKeep(net::ResponseWriter& w);

// A title as stored: control characters dropped, at most 80 characters,
// trimmed; "session" when nothing is left.
std::string sanitizeTitle(std::string_view title);

}  // namespace api
