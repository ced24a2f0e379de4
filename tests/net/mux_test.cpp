/*
 * Builds a routing table of handlers that name themselves, then sends in-memory requests through
 * it and reads the outcome from a recorder, with no socket involved. Since a body is the matched
 * pattern's label, a bar and its `id` value, one string comparison shows both which route won and
 * what it captured. Registration errors and path cleaning are checked directly, without serving a
 * request.
 */
#include <gtest/gtest.h>

#include "net/mux.hpp"
#include "net/recorder.hpp"

namespace {

// `wrapperRuns`, when given, is kept as a raw pointer inside a handler, so the counter must
// outlive the returned mux.
net::Mux testMux(bool withCatchAll, int* wrapperRuns = nullptr) {
  net::Mux m;
  // Each handler holds its own copy of the label, so it stays valid after this function returns. A
  // pattern without `{id}` yields an empty value, as in "health|".
  auto named = [](std::string name) {
    return [name](net::ResponseWriter& w, net::Request& r) { w.write(name + "|" + r.pathValue("id")); };
  };
  m.handle("/health", named("health"));
  m.handle("/api/sessions", named("sessions"));
  m.handle("/api/sessions/{id}/home", [wrapperRuns, inner = named("home")](net::ResponseWriter& w, net::Request& r) {
    if (wrapperRuns) ++*wrapperRuns;
    inner(w, r);
  });
  m.handle("/api/sessions/rename", named("rename"));
  m.handle("/x/{id}/y", named("wild"));
  m.handle("/x/lit/y", named("lit"));
  // Only `id` is echoed: "/x/other/z" gives "wild2|other", and the "z" taken by `{other}` doesn't
  // show.
  m.handle("/x/{id}/{other}", named("wild2"));
  if (withCatchAll) m.handle("/", named("static"));
  return m;
}

}  // namespace

TEST(Mux, MatchingMatrix) {
  auto m = testMux(true);
  struct Case {
    std::string target;
    int status;
    std::string body;  // for 200; Location for 301
  } cases[] = {
      {"/health", 200, "health|"},
      {"/api/sessions", 200, "sessions|"},
      {"/api/sessions/", 200, "static|"},    // trailing slash is a different path
      {"/api/sessions/s4", 200, "static|"},  // nothing below a literal pattern
      {"/api/sessions/s4/home", 200, "home|s4"},
      {"/api/sessions/a%2Fb/home", 200, "home|a/b"},  // an escaped slash stays inside one segment
      {"/api/sessions/rename", 200, "rename|"},
      {"/x/lit/y", 200, "lit|"},  // literal beats wildcard
      {"/x/other/y", 200, "wild|other"},
      {"/x/other/z", 200, "wild2|other"},
      {"/api/nothing", 200, "static|"},
      {"/api//x", 301, "/api/x"},
      {"/api/./sessions?a=1&b=2", 301, "/api/sessions?a=1&b=2"},
      {"/api/sessions/s4/../s5/home", 301, "/api/sessions/s5/home"},
      {"/a/..", 301, "/"},
      {"/api/sessions//home", 301, "/api/sessions/home"},
      {"/api/%2e%2e/health", 301, "/health"},
      {"/sp%20ace/./x", 301, "/sp%20ace/x"},
  };
  for (auto& c : cases) {
    // A fresh recorder for each case keeps one answer's status, headers and body out of the next
    // check.
    net::ResponseRecorder w;
    auto r = net::makeRequest("GET", c.target);
    m.serve(w, r);
    EXPECT_EQ(w.code(), c.status) << c.target;
    if (c.status == 301) EXPECT_EQ(w.headers().get("Location"), c.body) << c.target;
    else EXPECT_EQ(w.body(), c.body) << c.target;
  }
}

TEST(Mux, RedirectHappensBeforeAnyWrapper) {
  int runs = 0;
  auto m = testMux(true, &runs);
  net::ResponseRecorder w;
  // Cleaned, this path is "/api/sessions/s1/home", the one route that counts its runs, so a count
  // of zero shows the redirect came first.
  auto r = net::makeRequest("POST", "/api/sessions/s1/./home");
  m.serve(w, r);
  EXPECT_EQ(w.code(), 301);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(w.body(), "");  // only GET gets the little HTML body
  net::ResponseRecorder g;
  auto rg = net::makeRequest("GET", "/api//x");
  m.serve(g, rg);
  EXPECT_EQ(g.body(), "<a href=\"/api/x\">Moved Permanently</a>.\n\n");
}

TEST(Mux, NoMatchWithoutCatchAllIs404) {
  // Leaving out "/" matters here: with it, the same target is answered by "static".
  auto m = testMux(false);
  net::ResponseRecorder w;
  auto r = net::makeRequest("GET", "/api/nothing");
  m.serve(w, r);
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
}

TEST(Mux, RejectsDuplicateAndInvalidPatterns) {
  net::Mux m;
  m.handle("/a", [](net::ResponseWriter&, net::Request&) {});
  EXPECT_THROW(m.handle("/a", [](net::ResponseWriter&, net::Request&) {}), std::invalid_argument);
  EXPECT_THROW(m.handle("a", [](net::ResponseWriter&, net::Request&) {}), std::invalid_argument);
  EXPECT_THROW(m.handle("/a//b", [](net::ResponseWriter&, net::Request&) {}), std::invalid_argument);
  // The three rejected patterns must leave no entry behind, so only the first "/a" counts.
  EXPECT_EQ(m.size(), 1u);
}

TEST(Mux, CleanPath) {
  struct {
    const char *in, *out;
  } cases[] = {{"", "/"},         {"/", "/"},      {"a", "/a"},         {"//a//b/", "/a/b/"}, {"/a/./b/.", "/a/b"},
               {"/a/b/..", "/a"}, {"/../..", "/"}, {"/a/../b/", "/b/"}, {"/a/b/../", "/a/"}};
  // A trailing slash survives cleaning ("/a/b/../" gives "/a/"), but a final dot segment adds none
  // ("/a/b/.." gives "/a"), and ".." can't climb above the root.
  for (auto& c : cases) EXPECT_EQ(net::cleanPath(c.in), c.out) << c.in;
}
