/*
 * Builds one hook request from command-line options and an optional harness event, posts it to the
 * session host and reports the outcome in text and exit status. runHookEmit looks for the event in
 * the last argument, then on standard input; parseHarnessHookEvent brings the different harness
 * formats into one struct. hookEmitBody layers the values: defaults first, then the event, then
 * the flags, and last the tool details of an approval. The order of these layers decides which
 * source wins.
 */
#include "notify/hook_emit.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>

#include "net/http_client.hpp"
#include "notify/client_token.hpp"
#include "util/channel.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace notify {
namespace {

constexpr size_t kReplyReadCap = 64u << 10;
constexpr size_t kEventReadCap = 1u << 20;
constexpr int kEventMaxDepth = 32;

// True when no object or array in `text` nests deeper than `limit` (strings
// are skipped), so the document reader never meets a deep value.
bool nestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      // A backslash hides just the next character: in "a\\" the second backslash is the escaped
      // one, and the quote after it closes the string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

// The hook type an event stands for when no --type was given.
std::string eventType(const HarnessHookEvent& e) {
  // The event name decides first, then the notification type, and the message wording only when no
  // type was sent. Whatever matches none of them is "info".
  std::string name = util::toLower(e.eventName);
  // Claude's Stop, Gemini's AfterAgent, Codex's notify.
  if (name == "stop" || name == "subagentstop" || name == "afteragent" || name == "agent-turn-complete") return "done";
  if (name == "permissionrequest") return "approval";
  std::string kind = util::toLower(e.notificationType);
  if (kind == "permission_prompt" || kind == "elicitation_dialog" || kind == "toolpermission") return "approval";
  // Before notification types existed the message was the only sign.
  if (kind.empty() && util::toLower(e.message).starts_with("claude needs your permission")) return "approval";
  return "info";
}

// The tool a permission request names: its own field, else "Claude needs
// your permission to use Bash".
std::string eventTool(const HarnessHookEvent& e) {
  if (!e.toolName.empty()) return e.toolName;
  constexpr std::string_view kUse = "permission to use ";
  size_t at = e.message.find(kUse);
  if (at == std::string::npos) return "";
  // The copy is made within this expression because the temporary from substr ends with it.
  return std::string(util::trimSpace(e.message.substr(at + kUse.size())));
}

// The first instruction of the request with which Codex has a conversation
// named by its model; that request's turn reaches "notify" like any other.
constexpr std::string_view kCodexTitleRequest = "Generate a concise, single-line task title";

// Standard input up to the cap, its end, or the deadline.
std::string readStdinEvent(std::chrono::milliseconds limit) {
  std::string data;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[8192];
  while (data.size() < kEventReadCap) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Leaving here also keeps a negative timeout from poll, which would then wait without a limit.
    // The time left is worked out anew on each pass, so the deadline covers the whole read and not
    // each chunk.
    if (left.count() <= 0) break;
    pollfd p{0, POLLIN, 0};
    int r = ::poll(&p, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // On a timeout or error, what has arrived so far is still returned; the parser decides whether
    // it is usable.
    if (r <= 0) break;
    ssize_t n = ::read(0, buf, std::min(sizeof buf, kEventReadCap - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, size_t(n));
  }
  return data;
}

// Ties a flag to its key in the value map. hookEmitBody writes the body members one by one, so a
// new flag needs a line there as well.
struct Option {
  const char* flag;
  const char* key;
};
constexpr Option kOptions[] = {
    {"--type", "type"}, {"--session", "session"}, {"--tool", "tool"}, {"--arg", "arg_preview"},
    {"--risk", "risk"}, {"--summary", "summary"}, {"--ttl", "ttl"},   {"--transcript", "transcript_path"},
};

}  // namespace

// The nesting check comes before decoding, so a deeply nested text never reaches the decoder.
std::optional<HarnessHookEvent> parseHarnessHookEvent(std::string_view text) {
  if (util::trimSpace(text).empty() || !nestingWithin(text, kEventMaxDepth)) return std::nullopt;
  auto doc = util::jsonDecodeFirst(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto text_of = [&](const char* key) {
    const json* f = util::jfield(*doc, key);
    return f && f->is_string() ? f->get<std::string>() : std::string();
  };
  auto text_in = [](const json* obj, const char* key) {
    const json* f = obj && obj->is_object() ? util::jfield(*obj, key) : nullptr;
    return f && f->is_string() ? f->get<std::string>() : std::string();
  };
  HarnessHookEvent e;
  e.eventName = text_of("hook_event_name");
  e.message = text_of("message");
  e.notificationType = text_of("notification_type");
  e.sessionId = text_of("session_id");
  e.transcriptPath = text_of("transcript_path");
  e.lastMessage = text_of("last_assistant_message");
  if (e.lastMessage.empty()) e.lastMessage = text_of("prompt_response");
  e.toolName = text_of("tool_name");
  e.toolArg = text_in(util::jfield(*doc, "tool_input"), "command");
  // Only fills gaps: "tool_name" and "tool_input" win where they are present. "Confirm Shell
  // Command" loses its first eight characters and becomes "Shell Command".
  if (const json* details = util::jfield(*doc, "details")) {
    // Gemini: {"type":"exec","title":"Confirm Shell Command","command":"..."}.
    std::string title = text_in(details, "title");
    if (title.starts_with("Confirm ")) title.erase(0, 8);
    if (e.toolName.empty()) e.toolName = title;
    if (e.toolArg.empty()) e.toolArg = text_in(details, "command");
  }
  // The Codex key names are looked at only when "hook_event_name" gave nothing, so they cannot
  // overwrite the members of the other formats.
  if (e.eventName.empty()) {
    // Codex's notify: {"type":"agent-turn-complete","thread-id":...}.
    if (std::string type = text_of("type"); type == "agent-turn-complete") {
      e.eventName = type;
      e.sessionId = text_of("thread-id");
      e.lastMessage = text_of("last-assistant-message");
      // Only the first input message is tested, and only its beginning; a user's turn that quotes
      // the phrase further on remains a normal turn.
      const json* inputs = util::jfield(*doc, "input-messages");
      if (inputs && inputs->is_array() && !inputs->empty() && (*inputs)[0].is_string())
        e.helperTurn = (*inputs)[0].get<std::string>().starts_with(kCodexTitleRequest);
    }
  }
  return e;
}

std::optional<HarnessHookEvent> eventFromArguments(const std::vector<std::string>& args) {
  if (args.empty() || !util::trimSpace(args.back()).starts_with("{")) return std::nullopt;
  // In `--arg {"x":1}` the braces belong to the option's value, so the argument before the last
  // one is checked against the flag table.
  if (args.size() >= 2) {
    for (const auto& o : kOptions)
      if (args[args.size() - 2] == o.flag) return std::nullopt;
  }
  return parseHarnessHookEvent(args.back());
}

ordered_json hookEmitBody(const std::vector<std::string>& args, const std::string& sessionDefault,
                          const HarnessHookEvent* event) {
  // Keys not set here come into being as empty strings when operator[] first reads them, which is
  // why the body below can name them all without checks.
  std::map<std::string, std::string> v = {{"type", "info"}, {"session", sessionDefault}};
  if (event) {
    v["type"] = eventType(*event);
    // The harness's own last words say more about a finished turn than
    // anything read off its screen.
    v["summary"] = v["type"] == "done" && !event->lastMessage.empty() ? event->lastMessage : event->message;
    v["transcript_path"] = event->transcriptPath;
    // Not the user's turn: it only tells the host that this session's
    // harness reports through hooks (so no screen guess of a reply comes
    // before the turn's own report).
    if (event->helperTurn) {
      // Set before the flags are read, so an explicit --type still replaces "meta".
      v["type"] = "meta";
      v["summary"].clear();
    }
  }
  // A flag in last place has no value and is ignored; when a flag is repeated, the later value
  // wins.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    for (const auto& o : kOptions) {
      if (args[i] == o.flag) {
        v[o.key] = args[i + 1];
        // Steps over the value, so one that looks like a flag is not read as another option.
        ++i;
        break;
      }
    }
  }
  // Has to follow the flags, since --type may make the request an approval or stop it being one.
  // An empty --tool is filled from the event too.
  if (event && v["type"] == "approval") {
    if (v["tool"].empty()) v["tool"] = eventTool(*event);
    if (v["arg_preview"].empty()) v["arg_preview"] = event->toolArg;
  }
  int64_t ttl = 0;
  // A ttl that parseInt refuses leaves 0.
  if (auto t = util::parseInt(v["ttl"])) ttl = *t;
  ordered_json body;
  body["session"] = v["session"];
  body["type"] = v["type"];
  body["tool"] = v["tool"];
  body["arg_preview"] = v["arg_preview"];
  body["risk"] = v["risk"];
  body["summary"] = v["summary"];
  body["ttl"] = ttl;
  body["transcript_path"] = v["transcript_path"];
  // Added only when known; serveHook uses it to find the session that owns the conversation, which
  // may differ from the one named in "session".
  if (event && !event->sessionId.empty()) body["harness_session_id"] = event->sessionId;
  return body;
}

// The base is used as it stands, so a trailing slash in the variable would give "//api/hook".
std::string hookEmitURL() {
  std::string base = env::get("QUORVEL_BETA_HOOK_URL");
  if (base.empty()) base = "http://" + util::defaultSessiondAddr();
  return base + "/api/hook";
}

int runHookEmitTo(const std::vector<std::string>& args, std::string& out, const HarnessHookEvent* event) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = hookEmitURL();
  req.body = util::jsonEncode(hookEmitBody(args, env::get("QZ_SESSION"), event));
  req.headers.set("Content-Type", "application/json");
  if (std::string tok = notify::clientToken(); !tok.empty()) req.headers.set("Authorization", "Bearer " + tok);
  req.timeout = std::chrono::seconds(5);
  auto resp = net::httpDo(req);
  if (!resp) {
    out = "hook-emit: " + resp.error() + "\n";
    return 1;
  }
  // Redirects count as failures too, since anything above 299 ends here.
  if (resp->status > 299) {
    out = util::sprintf("hook-emit: status %d\n", resp->status);
    if (resp->status == 401) out += "hook-emit: " + notify::clientTokenHint() + "\n";
    return 1;
  }
  std::string_view body(resp->body);
  if (body.size() > kReplyReadCap) body = body.substr(0, kReplyReadCap);
  body = util::trimSpace(body);
  // serveHook answers null when the notifier returns no event. That is still a success for the
  // calling hook, so the exit status stays 0.
  if (body.empty() || body == "null")
    out = "hook-emit: suppressed (deduped \xE2\x80\x94 an earlier event already announced this turn)\n";
  else out = "ok\n";
  return 0;
}

int runHookEmit(const std::vector<std::string>& args) {
  std::optional<HarnessHookEvent> event = eventFromArguments(args);
  // Standard input is left alone when an argument already held the event or a person is at the
  // terminal. If nothing parses, the request still goes out with the flags and defaults.
  if (!event && !::isatty(0)) event = parseHarnessHookEvent(readStdinEvent(std::chrono::seconds(3)));
  std::string out;
  int rc = runHookEmitTo(args, out, event ? &*event : nullptr);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return rc;
}

}  // namespace notify
