/*
 * Keeps header fields, query pairs and context values as ordered lists searched from the front,
 * and builds the stock error answers. Header names match without regard to case, while query names
 * and context keys must match exactly. Query lookups go through parseQuery, which decodes with
 * percentDecode, and parse the raw query afresh on each call. The 405 helpers end in httpError,
 * which sets its header fields before it sends the status and the body.
 */
#include "net/http.hpp"

#include <thread>

#include "util/strings.hpp"

namespace net {

std::string Headers::get(std::string_view name) const {
  for (auto& [k, v] : fields_)
    if (util::equalFold(k, name)) return v;
  return "";
}
std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : fields_)
    if (util::equalFold(k, name)) out.push_back(v);
  return out;
}
bool Headers::has(std::string_view name) const {
  for (auto& [k, v] : fields_)
    if (util::equalFold(k, name)) return true;
  return false;
}
void Headers::set(std::string name, std::string value) {
  // The new field goes to the end of the list, even when it replaces an earlier one.
  remove(name);
  fields_.emplace_back(std::move(name), std::move(value));
}
void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](auto& f) { return util::equalFold(f.first, name); });
}

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the input: "%41" passes (0 + 2 < 3), while "%4" is malformed.
      if (i + 2 >= s.size()) return std::nullopt;
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      int a = hex(s[i + 1]), b = hex(s[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, which is '/'. The byte is not checked further, so "%00" puts
      // a NUL into the result.
      out += (char)(a * 16 + b);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& part : util::split(rawQuery, "&")) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string k = eq == std::string::npos ? part : part.substr(0, eq);
    std::string v = eq == std::string::npos ? "" : part.substr(eq + 1);
    // Decoding comes after the split, so an escaped "&" or "=" stays part of its name or value.
    // Only the first "=" separates: "a=b=c" gives "a" and "b=c".
    auto dk = percentDecode(k, true), dv = percentDecode(v, true);
    if (!dk || !dv) continue;  // a malformed pair is skipped, as Go's parser does
    out.emplace_back(std::move(*dk), std::move(*dv));
  }
  return out;
}

// A parameter present without a value also gives ""; hasQuery tells the two apart.
std::string Request::query(std::string_view name) const {
  for (auto& [k, v] : parseQuery(rawQuery))
    if (k == name) return v;
  return "";
}
bool Request::hasQuery(std::string_view name) const {
  for (auto& [k, v] : parseQuery(rawQuery))
    if (k == name) return true;
  return false;
}
std::string Request::contextValue(std::string_view key) const {
  for (auto& [k, v] : context)
    if (k == key) return v;
  return "";
}
void Request::setContext(std::string key, std::string value) {
  for (auto& [k, v] : context)
    if (k == key) {
      v = std::move(value);
      return;
    }
  context.emplace_back(std::move(key), std::move(value));
}

std::expected<std::string, BodyError> Request::readBody(size_t cap) {
  std::string out;
  if (!body) return out;
  for (;;) {
    // Asks for up to one byte past the cap, to tell a full body from one too large: with cap 10
    // and 10 bytes held it asks for 1 more, and getting it means TooLarge.
    auto n = body->read(out, std::min<size_t>(65536, cap + 1 - out.size()));
    if (!n) return std::unexpected(BodyError::ReadFailed);
    if (out.size() > cap) return std::unexpected(BodyError::TooLarge);
    if (*n == 0) return out;
  }
}

void whenBodyArrives(ResponseWriter& w, Request& r, size_t cap, const Handler& next) {
  // When awaitBody returns true the writer has taken `next`, and running it here too would handle
  // the request twice.
  if (!r.body || !w.awaitBody(cap, next)) next(w, r);
}

// On false the 405 is already written, so the caller must return without answering.
bool requireMethod(ResponseWriter& w, const Request& r, std::string_view method) {
  if (r.method == method) return true;
  methodNotAllowed(w, method);
  return false;
}

void methodNotAllowed(ResponseWriter& w, std::string_view allow, std::string_view msg) {
  w.header().set("Allow", std::string(allow));
  httpError(w, msg, 405);
}

void httpError(ResponseWriter& w, std::string_view msg, int status) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  // A refusal for want of credentials names the scheme that gives them: a
  // bearer token, the one way in to every route.
  if (status == 401 && !w.header().has("WWW-Authenticate")) w.header().set("WWW-Authenticate", "Bearer");
  w.writeHeader(status);
  std::string body(msg);
  body += '\n';
  w.write(body);
}

void delayReply(ResponseWriter& w, std::chrono::milliseconds d) {
  // The sleep holds the calling thread, so it is reached only when the writer declines the delay.
  if (d.count() <= 0 || w.delayReply(d)) return;
  std::this_thread::sleep_for(d);
}

}  // namespace net
