/*
 * Puts prompts to the Gemini Live service over a WebSocket and returns each answer as text,
 * gathered from the transcription of the audio it requests and from text parts. runGeminiLive
 * passes the standard streams to geminiLiveMain, which reads the flags, finds the key, builds the
 * address and calls geminiLiveAsk once for a given prompt or once per typed line. Each call dials
 * its own connection, so an answer knows nothing of earlier prompts. One deadline covers the dial,
 * the setup, the prompt and the reply, and the prompt is sent only after the service has confirmed
 * the setup.
 */
#include "runs/gemini_live.hpp"

#include <iostream>

#include <nlohmann/json.hpp>

#include "diag/diagnostics.hpp"
#include "net/websocket.hpp"
#include "util/env.hpp"
#include "util/json_read.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace runs {

namespace {

constexpr const char* kEndpoint =
    "wss://generativelanguage.googleapis.com/ws/"
    "google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent";
constexpr size_t kMaxMessage = 1u << 20;
constexpr size_t kMaxLine = 1u << 20;

// Letters, digits and "-_.~" stay, a blank becomes "+" and other bytes become "%" with two hex
// digits: "a/b c" gives "a%2Fb+c". The loop variable must be unsigned, since a negative char is
// not valid for isalnum and would index before the hex table.
std::string queryEscape(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back((char)c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Error texts end up on a screen that is streamed, kept and saved: no key,
// in any spelling, may remain in them.
std::string scrub(std::string text, std::string_view key) {
  std::vector<std::string> secrets;
  if (!key.empty()) {
    secrets.emplace_back(key);
    // The address carries the key in its escaped form, so an error that quotes it would not
    // contain the raw spelling.
    secrets.push_back(queryEscape(key));
  }
  text = diag::redactDiagnostic(text, secrets);
  // Covers keys other than the one passed in, such as one inside the configured address:
  // "?key=abc&x=1" becomes "?key=REDACTED&x=1". The search resumes behind the "key=" just handled,
  // so it moves forward and ends.
  for (size_t at = text.find("key="); at != std::string::npos; at = text.find("key=", at + 4)) {
    size_t end = text.find_first_of("&# \t\r\n\"'", at + 4);
    if (end == std::string::npos) end = text.size();
    text.replace(at + 4, end - (at + 4), "REDACTED");
  }
  return text;
}

// Blank text or a bare "models/" gives the default model. A name already stripped comes back
// unchanged, so the argument parser and the setup frame can both call this.
std::string stripModelsPrefix(std::string m) {
  m = std::string(util::trimSpace(m));
  if (m.rfind("models/", 0) == 0) m = m.substr(7);
  if (m.empty()) m = kGeminiLiveDefaultModel;
  return m;
}

}  // namespace

// Flags take one or two dashes, with the value after "=" or in the next word, and must come before
// the prompt. The first word that is not a flag ends them, and so does "--"; a lone "-" is a plain
// word. A repeated flag keeps its last value.
util::Result<GeminiLiveArgs> parseGeminiLiveArgs(const std::vector<std::string>& args) {
  GeminiLiveArgs a;
  std::string model = a.model;
  std::optional<std::string> prompt;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w.size() < 2 || w[0] != '-') break;
    size_t dashes = w[1] == '-' ? 2 : 1;
    if (dashes == 2 && w.size() == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string name = w.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return util::fail("bad flag syntax: " + w);
    std::optional<std::string> value;
    // An "=" with nothing behind it is a given but empty value, so "-model=" does not swallow the
    // next word and ends as the default model.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") return util::fail("flag: help requested");
    if (name != "model" && name != "system" && name != "once" && name != "p" && name != "timeout")
      return util::fail("flag provided but not defined: -" + name);
    if (!value) {
      if (i + 1 >= args.size()) return util::fail("flag needs an argument: -" + name);
      // The next word is taken whatever it looks like: "-model -once" sets the model to "-once".
      value = args[++i];
    }
    if (name == "model") model = *value;
    else if (name == "system") a.system = *value;
    else if (name == "once" || name == "p") prompt = *value;
    else {
      auto d = util::parseGoDuration(*value);
      if (!d) return util::fail("invalid value \"" + *value + "\" for flag -timeout: parse error");
      a.timeout = *d;
    }
  }
  a.prompt = prompt.value_or("");
  // The words left over form the prompt only when -once or -p gave no text. If it is still empty,
  // geminiLiveMain goes on to ask for prompts interactively.
  if (a.prompt.empty() && i < args.size()) {
    std::vector<std::string> rest(args.begin() + (long)i, args.end());
    a.prompt = util::join(rest, " ");
  }
  a.model = stripModelsPrefix(model);
  // A zero or negative time would put the deadline in the past before the dial begins.
  if (a.timeout <= std::chrono::nanoseconds::zero()) a.timeout = std::chrono::seconds(45);
  return a;
}

std::string geminiLiveKey() {
  // A value of blanks only counts as unset, so the second variable still gets its turn.
  std::string k(util::trimSpace(env::get("GEMINI_API_KEY")));
  if (k.empty()) k = std::string(util::trimSpace(env::get("GOOGLE_API_KEY")));
  return k;
}

util::Result<std::string> geminiLiveURL(std::string_view key) {
  std::string base(util::trimSpace(env::get("QUORVEL_BETA_GEMINI_LIVE_URL")));
  if (base.empty()) base = kEndpoint;
  // The setting's value may itself hold a key: name the setting only.
  if (base.rfind("wss://", 0) != 0) return util::fail("QUORVEL_BETA_GEMINI_LIVE_URL must be a wss:// address");
  // A configured address that already has a query, such as one ending in "?a=1", is extended with
  // "&"; otherwise "?" starts the query.
  return base + (base.find('?') == std::string::npos ? "?" : "&") + "key=" + queryEscape(key);
}

std::string geminiLiveSetupFrame(const std::string& model, const std::string& system) {
  json setup = {{"model", "models/" + stripModelsPrefix(model)},
                {"generation_config", {{"response_modalities", {"AUDIO"}}}},
                {"output_audio_transcription", json::object()}};
  if (!util::trimSpace(system).empty()) setup["system_instruction"] = {{"parts", {{{"text", system}}}}};
  // The replace handler turns bytes that are not valid UTF-8 into the replacement character; with
  // the default handler dump would throw on them.
  return json{{"setup", std::move(setup)}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string geminiLivePromptFrame(std::string_view prompt) {
  json msg = {{"client_content",
               {{"turns", {{{"role", "user"}, {"parts", {{{"text", std::string(util::trimSpace(prompt))}}}}}}},
                {"turn_complete", true}}}};
  return msg.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The presence of "error" alone makes the message a failure, even if its value is null. The text
// comes from a non-blank "message", then from a plain string, and otherwise the value is shown as
// JSON.
std::optional<std::string> geminiLiveFrameError(const json& msg) {
  auto it = msg.find("error");
  if (it == msg.end()) return std::nullopt;
  const json& v = *it;
  if (v.is_object()) {
    auto m = v.find("message");
    if (m != v.end() && m->is_string() && !util::trimSpace(m->get<std::string>()).empty()) return m->get<std::string>();
  }
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Expects the whole reply, not single pieces: a backslash that ends one piece and the "_" that
// starts the next form a pair only once joined, and trimming each piece would lose the blanks
// between words.
std::string geminiLiveCleanText(std::string_view joined) {
  std::string s = util::replaceAll(joined, "\\_", "_");
  s = util::replaceAll(s, "\\*", "*");
  return std::string(util::trimSpace(s));
}

namespace {

// Accepts a field under either of two spellings, trying `a` first and passing over a value that is
// not an object. The pointer returned points into `o`, so it is valid only while that message is
// alive and unchanged.
const json* firstObject(const json& o, const char* a, const char* b) {
  for (const char* k : {a, b}) {
    auto it = o.find(k);
    if (it != o.end() && it->is_object()) return &*it;
  }
  return nullptr;
}

bool anyTrue(const json& o, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = o.find(k);
    if (it != o.end() && it->is_boolean() && it->get<bool>()) return true;
  }
  return false;
}

// The message as a JSON object; nullopt for anything else (skipped).
std::optional<json> decode(const net::WsMessage& m) {
  json v = util::jsonParse(m.data);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

using Deadline = std::chrono::steady_clock::time_point;

// The time left before the deadline, rounded up (a wait ends at or after
// it), never negative (a negative wait would have no limit).
std::chrono::milliseconds left(Deadline deadline) {
  auto d = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max(d, std::chrono::milliseconds(0));
}

// One exchange over a dialled connection, each step bounded by the call's
// deadline. Errors name the host only: the query holds the key.
class Exchange {
 public:
  // Keeps a reference to the connection without owning it, so the connection must outlive this
  // object.
  Exchange(net::WsConn& c, std::string host, Deadline deadline) : c_(c), host_(std::move(host)), deadline_(deadline) {}

  util::Status send(std::string frame) {
    if (c_.sendWait({false, std::move(frame)}, left(deadline_))) return {};
    return util::fail(failure());
  }

  util::Result<net::WsMessage> read() {
    if (auto m = c_.read(left(deadline_))) return std::move(*m);
    return util::fail(failure());
  }

 private:
  std::string failure() const {
    // A failed step on a connection that is still open is reported as having run out of time;
    // otherwise the recorded close reason tells what happened.
    if (!c_.closed()) return "websocket: " + host_ + ": deadline exceeded";
    std::string why = c_.closeReason();
    return "websocket: " + host_ + ": " + (why == "closed" ? "closed by peer" : why);
  }
  net::WsConn& c_;
  std::string host_;
  Deadline deadline_;
};

// The host (and port) of a wss:// address.
std::string hostOf(std::string_view url) {
  if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  // Cuts at the first "/", "?" or "#", which leaves the query, and with it the key, out of error
  // texts.
  return std::string(url.substr(0, url.find_first_of("/?#")));
}

util::Result<std::string> exchange(Exchange& c, const GeminiLiveCall& call, std::string_view prompt,
                                   Deadline deadline) {
  if (auto s = c.send(geminiLiveSetupFrame(call.model, call.system)); !s) return util::fail(s.error());
  // Messages that are not JSON objects, or objects with neither an error nor the confirmation, are
  // passed over until the deadline stops the wait.
  for (;;) {
    auto m = c.read();
    if (!m) return util::fail(m.error());
    auto v = decode(*m);
    if (!v) continue;
    if (auto e = geminiLiveFrameError(*v)) return util::fail(*e);
    if (v->contains("setupComplete") || v->contains("setup_complete")) break;
  }
  if (auto s = c.send(geminiLivePromptFrame(prompt)); !s) return util::fail(s.error());
  std::string joined;
  bool any = false;
  for (;;) {
    auto m = c.read();
    if (!m) {
      // When time runs out after some text has come, the partial answer is returned. A connection
      // lost before the deadline is an error even if text had arrived.
      if (any && std::chrono::steady_clock::now() >= deadline) break;
      return util::fail(m.error());
    }
    auto v = decode(*m);
    if (!v) continue;
    if (auto e = geminiLiveFrameError(*v)) return util::fail(*e);
    const json* content = firstObject(*v, "serverContent", "server_content");
    if (!content) continue;
    // Both spellings are read, and transcription and text parts go into the same string in order
    // of arrival.
    for (const char* k : {"outputTranscription", "output_transcription"}) {
      auto it = content->find(k);
      if (it == content->end() || !it->is_object()) continue;
      auto t = it->find("text");
      if (t != it->end() && t->is_string() && !t->get<std::string>().empty()) {
        joined += t->get<std::string>();
        any = true;
      }
    }
    if (const json* turn = firstObject(*content, "modelTurn", "model_turn")) {
      auto parts = turn->find("parts");
      if (parts != turn->end() && parts->is_array()) {
        for (const auto& p : *parts) {
          if (!p.is_object()) continue;
          auto t = p.find("text");
          if (t != p.end() && t->is_string() && !t->get<std::string>().empty()) {
            joined += t->get<std::string>();
            any = true;
          }
        }
      }
    }
    // Tested only after the message's text has been gathered, since the last piece may come in the
    // same message as the completion flag.
    if (anyTrue(*content, {"turnComplete", "turn_complete", "generationComplete", "generation_complete"})) break;
  }
  std::string reply = geminiLiveCleanText(joined);
  if (reply.empty()) return util::fail("empty Gemini Live response");
  return reply;
}

}  // namespace

util::Result<std::string> geminiLiveAsk(const GeminiLiveCall& call, std::string_view prompt) {
  if (util::trimSpace(prompt).empty()) return util::fail("prompt is empty");
  // Fixed once as a point in time, so each later step gets what the earlier ones left: with 45 s
  // given and 5 s spent dialling, 40 s remain for the exchange.
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(call.timeout);
  net::WsDialOptions opts;
  opts.readLimit = kMaxMessage;
  opts.caFile = call.caFile;
  opts.timeout = left(deadline);
  auto conn = net::wsDial(call.url, opts);
  if (!conn) {
    // A dial the deadline cut short (a slow handshake, say) ends as any
    // step past the deadline does.
    if (std::chrono::steady_clock::now() >= deadline)
      return util::fail("websocket: " + hostOf(call.url) + ": deadline exceeded");
    return util::fail(conn.error());
  }
  Exchange ex(**conn, hostOf(call.url), deadline);
  // The result is held, not returned at once, so that the connection is closed after a failure as
  // well as after a reply.
  auto res = exchange(ex, call, prompt, deadline);
  (*conn)->close(net::kWsNormalClosure);
  return res;
}

// Returns 1 when the arguments, key or address are unusable, when a prompt given as an argument
// fails, or when a typed line is too long. In the interactive loop a failed prompt is only
// reported and the next one is read.
int geminiLiveMain(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
                   const std::string& caFile) {
  std::string key;
  // Our own texts are printed as they are; texts that come from the
  // connection or the service are scrubbed first.
  auto fatal = [&](const std::string& text) {
    err << "gemini-live: " << text << "\n";
    err.flush();
    return 1;
  };
  auto parsed = parseGeminiLiveArgs(args);
  if (!parsed) return fatal(parsed.error());
  key = geminiLiveKey();
  if (key.empty()) return fatal("GEMINI_API_KEY is required");
  auto url = geminiLiveURL(key);
  if (!url) return fatal(url.error());
  GeminiLiveCall call{*url, parsed->model, parsed->system, parsed->timeout, caFile};

  if (!parsed->prompt.empty()) {
    auto reply = geminiLiveAsk(call, parsed->prompt);
    if (!reply) return fatal(scrub(reply.error(), key));
    out << *reply << "\n";
    out.flush();
    return 0;
  }
  out << "Gemini Live (" << parsed->model << ")\n"
      << "Type a prompt and press Enter. Ctrl+C exits.\n";
  std::string line;
  for (;;) {
    out << "> ";
    out.flush();
    line.clear();
    bool gotLine = false;
    // Read one character at a time so that the length limit is checked before the line grows,
    // which stops endless input without a newline from filling memory.
    for (int c; (c = in.get()) != std::char_traits<char>::eof();) {
      if (c == '\n') {
        gotLine = true;
        break;
      }
      if (line.size() >= kMaxLine) return fatal("reading standard input: line longer than 1 MiB");
      line.push_back((char)c);
    }
    // Input may end without a final newline: text read by then is still asked, and the loop ends
    // after its answer.
    if (!gotLine && line.empty()) return 0;  // end of input
    std::string_view prompt = util::trimSpace(line);
    if (prompt.empty()) continue;
    auto reply = geminiLiveAsk(call, prompt);
    if (!reply) {
      err << "error: " << scrub(reply.error(), key) << "\n";
      err.flush();
    } else {
      out << *reply << "\n";
    }
    if (!gotLine) return 0;
  }
}

int runGeminiLive(const std::vector<std::string>& args) {
  // Keeps the C++ streams in step with C stdio, so output written through both stays in order.
  std::ios::sync_with_stdio(true);
  return geminiLiveMain(args, std::cin, std::cout, std::cerr);
}

}  // namespace runs
