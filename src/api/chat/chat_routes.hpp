#pragma once
// The chat screen's HTTP endpoints: pages of a conversation and the steps of
// a tool turn, the conversation list and the new-chat sheet, typed messages
// and question answers, and the latency samples clients report.
#include <chrono>
#include <string>

#include "net/http.hpp"

namespace session {
class Manager;
}
namespace chat {
class ChatTails;
}

namespace api {

// How long a chat view of a Hermes session waits for its export before it
// answers "hermes_export_slow" and lets the export finish in the background.
inline constexpr std::chrono::milliseconds kChatHermesWait{12000};

// "/api/chat": a page of turns ("tarvik.chat.v2") with the session's card.
void handleChatView(session::Manager& m, net::ResponseWriter& w, net::Request& r);
// The same with another wait for a Hermes export.
void handleChatViewWith(session::Manager& m, net::ResponseWriter& w, net::Request& r,
                        std::chrono::milliseconds hermesWait);
// The chat-view requests of a Hermes id that hold a worker now: the one
// exporting and the one waiting behind it (a third is turned away).
int hermesViewWorkers(const std::string& hermesID);
// "/api/chat/tools": the steps folded into one tool turn.
void handleChatToolRun(session::Manager& m, net::ResponseWriter& w, net::Request& r);
// "/api/chat/launch-options" (GET): chat-capable harnesses and known folders.
void handleChatLaunchOptions(session::Manager& m, net::ResponseWriter& w, net::Request& r);
// "/api/chat/sessions" (GET): every session's chat card but terminal-only ones.
void handleChatSessions(session::Manager& m, net::ResponseWriter& w, net::Request& r);
// "/api/chat/{id}/messages" (POST): types a message once per client id.
void handleChatMessage(session::Manager& m, net::ResponseWriter& w, net::Request& r);
// "/api/chat/{id}/question" (POST): answers the pending question by keys.
void handleChatQuestionAnswer(session::Manager& m, net::ResponseWriter& w, net::Request& r);
// "/api/chat/stream": a WebSocket of hints that the transcript changed. It
// checks the token itself (the route has the cross-origin wrapper only).
void handleChatStream(session::Manager& m, net::ResponseWriter& w, net::Request& r);
// The same with the hints of other watchers than the process's.
void handleChatStreamWith(session::Manager& m, net::ResponseWriter& w, net::Request& r, chat::ChatTails& tails);
// "/api/chat/latency" (POST): appends one client latency sample.
void handleChatLatencyReport(net::ResponseWriter& w, net::Request& r);

}  // namespace api
