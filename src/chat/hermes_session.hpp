#pragma once
// Which sessions are Hermes conversations and which Hermes session id a
// session's chat reads.
#include <memory>
#include <string>
#include <string_view>

namespace session {
class Session;
}

namespace chat {

// Harness id or provider, trimmed, is "hermes" (any case).
bool isHermesSession(std::string_view harnessID, std::string_view provider);
// The id recorded on the session, else the one after "--resume"/"-r" in its
// run line, else what a session-list discovery answers within 2 s ("" when
// nothing names one).
std::string hermesChatSessionID(const std::shared_ptr<session::Session>& s);

}  // namespace chat
