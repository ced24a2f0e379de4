#pragma once
// The owner token file ".token" beside the executable, made by the root
// service before it starts the agent's processes, so that local clients
// (the drive commands, pair, the MCP bridge) can call the running agent
// without the user typing the token. It holds 64 lower-case hex characters
// and is never rewritten once it holds anything but blanks.
#include <sys/types.h>

#include <optional>
#include <string>

namespace ops {

struct TokenOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Creates the file when missing or blank: owned by `user` with mode 0400,
// or by root with 0600 when no user is known. The file is created
// exclusively (never through a link), gets its owner and mode before the
// token is written, and is renamed into place; any failure removes it.
// Reports to the service log of `agentDir`.
void ensureOwnerToken(const std::string& agentDir, const std::optional<TokenOwner>& user);

}  // namespace ops
