#include "api/cors.hpp"

namespace api {

net::Handler corsFleet(net::Handler next) {
  return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    std::string origin = r.headers.get("Origin");
    if (!origin.empty()) {
      auto& h = w.header();
      h.set("Access-Control-Allow-Origin", origin);
      h.add("Vary", "Origin");
      h.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      // Browser apps on other origins send the fabric's idempotency key and
      // the gateway's app id; a preflight that left them out would block them.
      h.set("Access-Control-Allow-Headers", "Authorization, Content-Type, Idempotency-Key, X-Tarvik-App-ID");
      h.set("Access-Control-Max-Age", "600");
    }
    if (r.method == "OPTIONS") {
      w.writeHeader(204);
      return;
    }
    next(w, r);
  };
}

}  // namespace api
