#include "session/session_home.hpp"

#include "util/strings.hpp"

namespace session {
namespace {
// Until the chat view lands: whether it can read the session's conversation.
bool conversationCapable(std::string_view, std::string_view) { return false; }
}  // namespace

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

std::string normalizeHomePolicyStrict(std::string_view v) {
  std::string s = util::toLower(util::trimSpace(v));
  if (s == "ayri" || s == "akilli" || s == "ortak") return s;
  return "";
}

std::string deriveSessionHome(std::string_view policy, std::string_view role,
                              std::string_view harnessId, std::string_view provider) {
  bool chatSession = util::equalFold(util::trimSpace(role), "chat");
  std::string p = normalizeHomePolicy(policy);
  if (p == "ortak") return "both";
  if (p == "ayri") return chatSession ? "chat" : "terminal";
  // "akilli": a conversation the chat view can read shows in both places.
  if (chatSession) return "chat";
  if (conversationCapable(harnessId, provider)) return "both";
  return "terminal";
}

}  // namespace session
