/*
 * Reduces home and policy text to fixed lower-case words and picks a session's home from them.
 * Unknown text becomes empty, or the default policy where a choice must still be made, so
 * deriveSessionHome ends in a valid home for any input. A home set by hand passes the same check
 * before it reaches the record.
 */
#include "session/session_home.hpp"

#include "harness/chat_capable.hpp"
#include "session/session.hpp"
#include "util/strings.hpp"

namespace session {

std::string normalizeHome(std::string_view v) {
  std::string s = util::toLower(util::trimSpace(v));
  if (s == "terminal" || s == "chat" || s == "both") return s;
  return "";
}

std::string normalizeHomePolicy(std::string_view v) {
  std::string s = util::toLower(util::trimSpace(v));
  if (s == "ayri" || s == "ortak") return s;
  return "akilli";
}

// Keeps a typo apart from the default: "ortk" gives "" here but "akilli" in normalizeHomePolicy.
std::string normalizeHomePolicyStrict(std::string_view v) {
  std::string s = util::toLower(util::trimSpace(v));
  if (s == "ayri" || s == "akilli" || s == "ortak") return s;
  return "";
}

std::string deriveSessionHome(std::string_view policy, std::string_view role, std::string_view harnessId,
                              std::string_view provider) {
  bool chatSession = util::equalFold(util::trimSpace(role), "chat");
  std::string p = normalizeHomePolicy(policy);
  if (p == "ortak") return "both";
  if (p == "ayri") return chatSession ? "chat" : "terminal";
  // "akilli": a conversation the chat view can read shows in both places.
  if (chatSession) return "chat";
  // Asked only after the role: a chat session stays "chat" even when its harness is capable.
  if (harness::chatConversationCapable(harnessId, provider)) return "both";
  return "terminal";
}

void SetHome(Session& s, std::string_view value) {
  std::string h = normalizeHome(value);
  if (h.empty()) return;
  s.record().setHome(std::move(h));
}

std::string HomeValue(Session& s) { return s.record().homeValue(); }

}  // namespace session
