/*
 * Scans a text once, shortening each path that starts a word and copying the other bytes as they
 * are, so that a failure is logged whole but answered without its folders.
 */
#include "api/server_errors.hpp"

#include "net/reply.hpp"
#include "util/log.hpp"

namespace api {

namespace {

bool startsWord(std::string_view text, size_t i) {
  if (i == 0) return true;
  char c = text[i - 1];
  return c == ' ' || c == '\t' || c == '\n' || c == '"' || c == '\'' || c == '(' || c == '=' || c == ':' || c == '[' ||
         c == ',';
}

bool endsPath(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '"' || c == '\'' || c == ')' || c == ':' || c == ']' || c == ',';
}

}  // namespace

std::string withoutServerPaths(std::string_view text, bool* found) {
  std::string out;
  out.reserve(text.size());
  bool any = false;
  size_t i = 0;
  while (i < text.size()) {
    // A slash inside a word, as in "read/write", follows a letter and is copied unchanged.
    if (text[i] == '/' && startsWord(text, i)) {
      size_t j = i;
      while (j < text.size() && !endsPath(text[j])) ++j;
      std::string_view path = text.substr(i, j - i);
      while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
      // Trailing slashes are gone by now, so "/var/lib/" gives "lib" and "open /srv/x/a.txt:
      // denied" becomes "open a.txt: denied". A lone "/" leaves nothing.
      size_t slash = path.rfind('/');
      out += path.substr(slash + 1);
      any = true;
      i = j;
      continue;
    }
    out += text[i++];
  }
  if (found) *found = any;
  return out;
}

void writeServerFailure(net::ResponseWriter& w, std::string_view what, const std::string& text) {
  util::logf("%.*s: %s", int(what.size()), what.data(), text.c_str());
  net::httpError(w, withoutServerPaths(text), 500);
}

}  // namespace api
