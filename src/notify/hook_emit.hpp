#pragma once
// `agent hook-emit`: what a harness's hook runs. Posts one hook request to
// "/api/hook" of the local session host and prints the outcome. Hooks of
// current harnesses (Claude Code among them) pass their event as JSON on
// standard input: when standard input is not a terminal it is read, and
// the flags, where given, win over what the event says.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_fwd.hpp"

namespace notify {

// The members of a harness's hook event that a hook request carries. Claude
// Code and Gemini CLI pass the event on standard input; Codex's "notify"
// program gets it as its last argument, with its own key names.
struct HarnessHookEvent {
  std::string eventName;         // "hook_event_name": "Notification", "Stop", "AfterAgent", ...
                                 // Codex: its "type", "agent-turn-complete"
  std::string message;           // "message"
  std::string notificationType;  // "notification_type": "permission_prompt", "ToolPermission", ...
  std::string sessionId;         // "session_id" (Codex: "thread-id"): the harness's own conversation id
  std::string transcriptPath;    // "transcript_path"
  // The harness's own words at the end of a turn: Claude's
  // "last_assistant_message", Gemini's "prompt_response", Codex's
  // "last-assistant-message".
  std::string lastMessage;
  // What a permission request asks for: "tool_name" and the command of
  // "tool_input" (Claude), or the title and command of Gemini's "details".
  std::string toolName;
  std::string toolArg;
  // A turn of Codex's own helper that names the conversation, not a turn
  // of the user's: reporting it as done would end the user's turn too
  // early, so it goes as "meta".
  bool helperTurn = false;
};

// The event in `text`: a JSON object nested no deeper than a few levels;
// nullopt for anything else (blank input included). Members of the wrong
// type are left empty.
std::optional<HarnessHookEvent> parseHarnessHookEvent(std::string_view text);

// The event Codex's "notify" passes as the last argument, when the last
// argument is a JSON object and not the value of an option.
std::optional<HarnessHookEvent> eventFromArguments(const std::vector<std::string>& args);

// The request body the options describe: all eight keys, the texts as
// strings and "ttl" as a number. `sessionDefault` stands for QZ_SESSION.
// With an event, what no flag gave comes from it: the message as the
// summary, the transcript path, the type (a permission prompt is an
// approval, a stop is done), and the harness's conversation id as
// "harness_session_id".
ordered_json hookEmitBody(const std::vector<std::string>& args, const std::string& sessionDefault,
                          const HarnessHookEvent* event = nullptr);

// "<base>/api/hook": QUORVEL_BETA_HOOK_URL when set, else the session host of
// the running channel on loopback.
std::string hookEmitURL();

// Posts and writes one line of outcome to `out`; the exit status (0 or 1).
int runHookEmitTo(const std::vector<std::string>& args, std::string& out, const HarnessHookEvent* event = nullptr);
// The word's entry: takes the event from the last argument (Codex), else
// reads it from standard input when that is not a terminal (at most 1 MiB,
// waiting at most 3 s); prints to standard output.
int runHookEmit(const std::vector<std::string>& args);

}  // namespace notify
