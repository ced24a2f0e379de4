/*
 * Drives a session from the command line through the host's HTTP API. driveDo carries the
 * requests: driveScreen reads the screen through it and driveSend types through it, while
 * driveWaitFor polls driveScreen until a pattern appears. The run functions parse flags, call
 * these helpers and return 0 on success or 1 on failure, with results on stdout and errors on
 * stderr. When output is awaited after typing, the screen must be read before the text is sent, so
 * that old text can be told from new.
 */
#include "ops/drive.hpp"

#include <re2/re2.h>

#include <cstdio>
#include <thread>

#include "net/http_client.hpp"
#include "notify/client_token.hpp"
#include "ops/cli_args.hpp"
#include "util/channel.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/flagset.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace ops {

namespace {

// Adds the newline itself, unlike printOut, whose callers supply their own.
void printErr(const std::string& s) {
  std::string line = s + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void printOut(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// Names come in the map's sorted order, so usage text starts "ctrl-c|ctrl-d|ctrl-u" whatever the
// order in the table.
std::string keyNames(std::string_view sep) {
  std::vector<std::string> names;
  for (const auto& [k, v] : driveKeyBytes()) names.push_back(k);
  return util::join(names, sep);
}

// The report of a missed pattern, as `type` and `expect` print it.
int reportWait(std::string_view id, const std::string& pattern, const WaitResult& r, std::chrono::nanoseconds timeout) {
  if (r.matched) {
    printOut("OK  " + std::string(id) + " matched /" + pattern + "/\n");
    return 0;
  }
  // Twelve non-blank lines of the last screen read show what was there instead of the pattern.
  printErr("FAIL  " + std::string(id) + " did not match /" + pattern + "/ within " + util::goDuration(timeout) +
           "\nlast screen:\n" + driveTail(r.screen, 12));
  return 1;
}

}  // namespace

std::string escapeQueryValue(std::string_view v) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned so that bytes above 127 are valid for isalnum and index `hex` correctly.
  // "a/b" becomes "a%2Fb": 0x2F splits into 2 and 15.
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string driveBase() {
  // Callers append paths that begin with "/", so trailing slashes go first to avoid a double one.
  std::string base(util::trimSpace(env::get("QUORVEL_BETA_HOOK_URL")));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.empty()) return base;
  return "http://" + util::defaultSessiondAddr();
}

std::string hostRequestError(const std::string& base, const std::string& error) {
  // Recognised by the wording of the error text; any other failure passes through unchanged.
  if (error.find("Connection refused") == std::string::npos) return error;
  return "the session host is not running (nothing answers at " + base +
         "); start it with `agent serve`, or `agent service start` once the service is installed";
}

// `reply` is written only on full success; on an error it keeps its old value.
util::Status driveDo(std::string_view method, std::string_view path, const json* request, json* reply) {
  net::ClientRequest req;
  req.method = std::string(method);
  req.url = driveBase() + std::string(path);
  req.timeout = std::chrono::seconds(15);
  if (std::string tok = notify::clientToken(); !tok.empty()) req.headers.set("Authorization", "Bearer " + tok);
  if (request) {
    req.body = util::jsonEncode(*request);
    req.headers.set("Content-Type", "application/json");
  }
  auto res = net::httpDo(req);
  if (!res) return util::fail(hostRequestError(driveBase(), res.error()));
  if (res->status >= 300) {
    // At most 512 bytes of the body are quoted, so a large error page does not flood the terminal.
    std::string body = res->body.substr(0, 512);
    std::string err = std::string(method) + " " + std::string(path) + " -> " + std::to_string(res->status) + " " +
                      std::string(util::trimSpace(body));
    if (res->status == 401) err += "\n" + notify::clientTokenHint();
    return util::fail(err);
  }
  // Without `reply` the body is not parsed, so a success answer need not be JSON.
  if (reply) {
    auto v = util::jsonRead(res->body, util::kJsonOwnDocDepth);
    if (!v) return util::fail("invalid JSON reply: " + v.error());
    *reply = std::move(*v);
  }
  return {};
}

util::Result<std::string> driveScreen(std::string_view sessionID) {
  json reply;
  if (auto st = driveDo("GET", "/api/sessions/preview?id=" + escapeQueryValue(sessionID), nullptr, &reply); !st)
    return util::fail(st.error());
  if (reply.is_object()) {
    auto it = reply.find("preview");
    if (it != reply.end() && it->is_string()) return it->get<std::string>();
  }
  // A reply without a text preview counts as an empty screen, not as an error.
  return std::string();
}

util::Status driveSend(std::string_view sessionID, std::string_view text, bool enter) {
  json body = {{"Text", std::string(text)}, {"Enter", enter}};
  return driveDo("POST", "/api/sessions/send?id=" + escapeQueryValue(sessionID), &body, nullptr);
}

std::string driveTail(std::string_view text, size_t n) {
  std::vector<std::string> kept;
  // Trimming only tests for blankness; kept lines retain their indentation. For "a", "", "b", "c"
  // and n = 2 the result is "b" and "c".
  for (auto& line : util::split(text, "\n"))
    if (!util::trimSpace(line).empty()) kept.push_back(line);
  if (kept.size() > n) kept.erase(kept.begin(), kept.end() - long(n));
  return util::join(kept, "\n");
}

const std::map<std::string, std::string>& driveKeyBytes() {
  static const std::map<std::string, std::string> keys = {
      {"enter", "\r"},    {"esc", "\x1b"},  {"tab", "\t"},      {"ctrl-c", "\x03"},  {"ctrl-u", "\x15"},
      {"ctrl-d", "\x04"}, {"up", "\x1b[A"}, {"down", "\x1b[B"}, {"right", "\x1b[C"}, {"left", "\x1b[D"},
  };
  return keys;
}

WaitResult driveWaitFor(std::string_view sessionID, const std::string& pattern, std::string_view before,
                        std::chrono::nanoseconds timeout) {
  // A pattern that does not compile never matches and would use up the whole timeout, so callers
  // check it themselves first.
  RE2 re(pattern);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string screen;
    // A failed read leaves the screen empty and is retried on the next round, so a brief outage
    // does not end the wait.
    if (auto s = driveScreen(sessionID)) screen = std::move(*s);
    std::string_view search = screen;
    if (!before.empty()) {
      size_t common = 0;
      while (common < before.size() && common < screen.size() && before[common] == screen[common]) ++common;
      // With before "$ ls" and screen "$ ls\nok" the common part is 4 bytes and only "\nok" is
      // searched. An unchanged screen leaves nothing to search.
      search = search.substr(common);
    }
    if (re.ok() && RE2::PartialMatch(search, re)) return {true, screen};
    // Checked after a read, so even a zero timeout looks at the screen once. The steady clock
    // keeps the limit unaffected by changes to the system time.
    if (std::chrono::steady_clock::now() > deadline) return {false, screen};
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
}

int runScreen(const std::vector<std::string>& args) {
  util::FlagSet fs("screen");
  int64_t* tail = fs.intFlag("tail", 0, "print only the last N non-empty lines (0 = all)");
  // A value here is the exit status to return at once; without one, parsing succeeded and the
  // command goes on.
  if (auto code = parseCommandFlags(fs, args)) return *code;
  if (fs.rest().empty()) {
    printErr("usage: agent screen <session-id> [--tail N]");
    return 1;
  }
  auto screen = driveScreen(fs.rest()[0]);
  if (!screen) {
    printErr("screen: " + screen.error());
    return 1;
  }
  std::string text = *screen;
  // Zero or a negative count prints the whole screen, inner blank lines included; a positive count
  // drops blank lines.
  if (*tail > 0) text = driveTail(text, size_t(*tail));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  printOut(text + "\n");
  return 0;
}

int runType(const std::vector<std::string>& args) {
  util::FlagSet fs("type");
  bool* enter = fs.boolFlag("enter", false, "submit after typing (provider-aware gap)");
  std::string* expect = fs.stringFlag("expect", "", "regex that must appear after submitting");
  auto* timeout = fs.durationFlag("timeout", std::chrono::seconds(30), "how long --expect waits");
  if (auto code = parseCommandFlags(fs, args)) return *code;
  const auto& pos = fs.rest();
  if (pos.size() < 2) {
    printErr("usage: agent type <session-id> \"<text>\" [--enter] [--expect RE] [--timeout 30s]");
    return 1;
  }
  const std::string& id = pos[0];
  // Unquoted words are joined with single spaces, so several arguments arrive as one text.
  std::string text = util::join(std::vector<std::string>(pos.begin() + 1, pos.end()), " ");
  std::string before;
  // Taken before sending, so text already on the screen does not satisfy --expect. If this read
  // fails, `before` stays empty and the whole screen is searched.
  if (!expect->empty()) {
    if (auto s = driveScreen(id)) before = std::move(*s);
  }
  if (auto st = driveSend(id, text, *enter); !st) {
    printErr("type: " + st.error());
    return 1;
  }
  if (expect->empty()) return 0;
  // Quiet stops RE2 from logging the error itself; it is printed below instead.
  RE2 re(*expect, RE2::Quiet);
  if (!re.ok()) {
    printErr("type: bad --expect regex: " + re.error());
    return 1;
  }
  return reportWait(id, *expect, driveWaitFor(id, *expect, before, *timeout), *timeout);
}

int runKey(const std::vector<std::string>& words) {
  util::FlagSet fs("key");
  if (auto code = parseCommandFlags(fs, words)) return *code;
  const auto& args = fs.rest();
  if (args.size() < 2) {
    printErr("usage: agent key <session-id> <" + keyNames("|") + ">");
    return 1;
  }
  std::string name = util::toLower(args[1]);
  const auto& keys = driveKeyBytes();
  auto it = keys.find(name);
  if (it == keys.end()) {
    printErr("key: unknown key " + util::goQuote(args[1]) + " (have: " + keyNames(" ") + ")");
    return 1;
  }
  // Enter goes as the flag with empty text, so its "\r" in the table is not sent; the entry serves
  // the lookup and the list of names.
  auto st = name == "enter" ? driveSend(args[0], "", true) : driveSend(args[0], it->second, false);
  if (!st) {
    printErr("key: " + st.error());
    return 1;
  }
  return 0;
}

int runExpect(const std::vector<std::string>& args) {
  util::FlagSet fs("expect");
  auto* timeout = fs.durationFlag("timeout", std::chrono::seconds(30), "how long to wait");
  if (auto code = parseCommandFlags(fs, args)) return *code;
  const auto& pos = fs.rest();
  if (pos.size() < 2) {
    printErr("usage: agent expect <session-id> \"<regex>\" [--timeout 30s]");
    return 1;
  }
  std::string pattern = util::join(std::vector<std::string>(pos.begin() + 1, pos.end()), " ");
  RE2 re(pattern, RE2::Quiet);
  if (!re.ok()) {
    printErr("expect: bad regex: " + re.error());
    return 1;
  }
  // The empty `before` means text already on the screen counts, unlike in runType.
  return reportWait(pos[0], pattern, driveWaitFor(pos[0], pattern, "", *timeout), *timeout);
}

}  // namespace ops
