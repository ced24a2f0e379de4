#pragma once
// The request multiplexer of the API. Patterns are plain paths (no method,
// no host). A segment written "{name}" matches exactly one non-empty path
// segment, readable by the handler as req.pathValue("name"). A pattern ending
// in "/" matches every path below it as well ("/" is the catch-all). Where
// several patterns match, the most specific wins: a literal segment beats a
// wildcard at the first place they differ, an exact pattern beats a prefix
// one, and a longer prefix beats a shorter one.
//
// A path that is not in clean form (an empty segment, "." or "..") is
// answered with a 301 to its clean form, the query kept, before any handler
// or wrapper runs. A path that matches nothing is answered 404
// "404 page not found".
#include <memory>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace net {

class Mux {
 public:
  Mux();
  // Registers a pattern. Throws std::invalid_argument for an empty pattern,
  // one not starting with "/", or one registered already.
  void handle(std::string pattern, Handler h);
  // Serves one request.
  void serve(ResponseWriter& w, Request& r) const;
  // A handler sharing this table (the table must not change afterwards).
  Handler handler() const;
  // The pattern that would serve `rawPath` ("" when none), for tests.
  std::string match(std::string_view rawPath) const;
  // Number of registered patterns.
  size_t size() const;

 private:
  struct Table;
  std::shared_ptr<Table> t_;
};

// The clean form of a URL path: rooted, repeated slashes merged, "." and ".."
// resolved, a trailing slash kept (except after a resolved dot segment the
// way Go's path cleaning keeps it).
std::string cleanPath(std::string_view p);

// A 3xx answer with a Location header and the short HTML body browsers show.
void redirect(ResponseWriter& w, Request& r, std::string_view location, int status);

// Escapes a decoded path for use in a Location or URL (keeps "/").
std::string escapePath(std::string_view path);

}  // namespace net
