/*
 * Wraps a counting handler in the CORS layer and passes it recorded requests, so a test sees both
 * the response and whether the inner handler ran. An OPTIONS request must be answered by the
 * wrapper itself, leaving the count at zero. Other methods go through, and the CORS headers join
 * the inner response when the request names an origin.
 */
#include <gtest/gtest.h>

#include "api/cors.hpp"
#include "net/recorder.hpp"

namespace {

struct Called {
  int n = 0;
  // The handler points back at this object, which must outlive it.
  net::Handler handler() {
    return [this](net::ResponseWriter& w, net::Request&) {
      ++n;
      w.write("inner");
    };
  }
};

const char* kCorsHeaders[] = {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                              "Access-Control-Allow-Headers", "Access-Control-Max-Age", "Vary"};

}  // namespace

TEST(Cors, PreflightIsAnsweredWithoutTheInnerHandler) {
  struct Case {
    std::string origin;
    bool headers;
  } cases[] = {{"https://app.example", true}, {"null", true}, {"", false}};
  for (auto& c : cases) {
    Called inner;
    auto h = api::corsFleet(inner.handler());
    net::ResponseRecorder w;
    auto r = net::makeRequest("OPTIONS", "/api/events");
    // An empty origin stands for a request without the header; it still gets 204, but no CORS
    // headers.
    if (!c.origin.empty()) r.headers.set("Origin", c.origin);
    h(w, r);
    EXPECT_EQ(w.code(), 204) << c.origin;
    EXPECT_EQ(w.body(), "");
    EXPECT_EQ(inner.n, 0);
    for (auto* name : kCorsHeaders) EXPECT_EQ(w.headers().has(name), c.headers) << name << " for " << c.origin;
    if (c.headers) {
      // The origin is echoed as sent, even the literal "null", and not replaced by a wildcard.
      EXPECT_EQ(w.headers().get("Access-Control-Allow-Origin"), c.origin);
      EXPECT_EQ(w.headers().get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
      EXPECT_EQ(w.headers().get("Access-Control-Allow-Headers"),
                "Authorization, Content-Type, Idempotency-Key, X-Tarvik-App-ID");
      EXPECT_EQ(w.headers().get("Access-Control-Max-Age"), "600");
      EXPECT_FALSE(w.headers().has("Access-Control-Allow-Credentials"));
    }
  }
}

TEST(Cors, OtherMethodsPassThroughWithHeadersAndKeepVary) {
  Called inner;
  auto h = api::corsFleet(inner.handler());
  net::ResponseRecorder w;
  // Set before the wrapper runs: "Origin" has to be added next to this value, since overwriting it
  // would let caches mix up encodings.
  w.header().add("Vary", "Accept-Encoding");
  auto r = net::makeRequest("GET", "/api/events");
  r.headers.set("Origin", "http://Weird.Origin:8080");
  h(w, r);
  EXPECT_EQ(inner.n, 1);
  EXPECT_EQ(w.body(), "inner");
  EXPECT_EQ(w.headers().get("Access-Control-Allow-Origin"), "http://Weird.Origin:8080");
  EXPECT_EQ(w.headers().values("Vary"), (std::vector<std::string>{"Accept-Encoding", "Origin"}));

  net::ResponseRecorder plain;
  auto r2 = net::makeRequest("POST", "/api/events");
  h(plain, r2);
  EXPECT_EQ(inner.n, 2);
  EXPECT_FALSE(plain.headers().has("Access-Control-Allow-Origin"));
}
