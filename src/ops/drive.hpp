#pragma once
// A small client of the running agent's own API on loopback, for scripts and
// operators: read a session's screen, type into it, send a named key, wait
// for a pattern. The smoke test and the pair command use the same client.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace ops {

// QUORVEL_BETA_HOOK_URL without trailing "/", else the channel's durable host.
std::string driveBase();
// One request to the local API (15 s for the whole exchange). `request` is
// sent as JSON when given; a reply below 300 is decoded into `reply` when
// given. A status of 300 or more is the error "METHOD PATH -> CODE BODY";
// a 401 also says where the owner token was looked for.
// A failed request to the session host at `base`, said plainly when nothing
// listens there (the host is not running, and how to start it).
std::string hostRequestError(const std::string& base, const std::string& error);
util::Status driveDo(std::string_view method, std::string_view path, const json* request, json* reply);
// The session's screen text through the preview route.
util::Result<std::string> driveScreen(std::string_view sessionID);
// Sends {"Text": text, "Enter": enter} to the session.
util::Status driveSend(std::string_view sessionID, std::string_view text, bool enter);
// The last n non-blank lines of `text`, joined with "\n".
std::string driveTail(std::string_view text, size_t n);
// The named keys and their bytes ("enter" is sent as the Enter flag).
const std::map<std::string, std::string>& driveKeyBytes();

struct WaitResult {
  bool matched = false;
  std::string screen;
};
// Polls the screen every 400 ms until `pattern` (RE2, unanchored) matches the
// part after the longest common prefix with `before`, or the time runs out.
WaitResult driveWaitFor(std::string_view sessionID, const std::string& pattern, std::string_view before,
                        std::chrono::nanoseconds timeout);

// The subcommands; args are the words after the subcommand's name. They
// return the exit status.
int runScreen(const std::vector<std::string>& args);
int runType(const std::vector<std::string>& args);
int runKey(const std::vector<std::string>& args);
int runExpect(const std::vector<std::string>& args);

// The session id as one path-safe query value.
std::string escapeQueryValue(std::string_view v);

}  // namespace ops
