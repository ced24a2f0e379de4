#pragma once
// The signed-in user of the console (seat0), as logind reports it through
// `loginctl`: the session the root service starts the agent's processes in.
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct SeatSession {
  std::string id;
  uid_t uid = 0;
  std::string user;
};

// "KEY=value" lines into a map.
std::map<std::string, std::string> parseProperties(std::string_view text);

// UID_MIN of /etc/login.defs (1000 when missing or unreadable).
uid_t loginUidMin(const std::string& loginDefs = "/etc/login.defs");

// The session when it is an active "user" session of a person: not root and
// not a system account (uid below `uidMin`).
std::optional<SeatSession> qualifyingSession(const std::string& id, const std::map<std::string, std::string>& props,
                                             uid_t uidMin);

// The active session on seat0 when it qualifies; nullopt otherwise (no
// seat, nobody signed in, a greeter, root, loginctl missing or failing).
std::optional<SeatSession> activeSeatSession();

}  // namespace platform
