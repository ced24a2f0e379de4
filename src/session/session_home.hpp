#pragma once
// A session's home view ("terminal", "chat" or "both") and the user-wide
// policy ("ayri", "akilli", "ortak") that derives it.
#include <string>
#include <string_view>

namespace session {

// Trimmed and lower-cased: "terminal", "chat" or "both"; anything else "".
std::string normalizeHome(std::string_view v);
// Trimmed and lower-cased: "ayri" or "ortak" as they are; anything else
// (also empty) "akilli", the default.
std::string normalizeHomePolicy(std::string_view v);
// Trimmed and lower-cased: "ayri", "akilli" or "ortak"; anything else "".
std::string normalizeHomePolicyStrict(std::string_view v);

// The home a session gets under `policy` for its role, harness and provider.
std::string deriveSessionHome(std::string_view policy, std::string_view role, std::string_view harnessId,
                              std::string_view provider);

class Session;
// Sets the home by hand (normalised; an invalid value is ignored); the policy
// no longer changes it afterwards.
void SetHome(Session& s, std::string_view value);
// The home after normalizeHome, "both" when empty.
std::string HomeValue(Session& s);

}  // namespace session
