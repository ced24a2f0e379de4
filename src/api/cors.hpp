#pragma once
// The cross-origin wrapper of the API routes that browser clients call from
// other origins. Authentication is by bearer token, never by cookies, so the
// wrapper reflects any origin and grants no credentials.
#include "net/http.hpp"

namespace api {

// For a request with an Origin header: Access-Control-Allow-Origin (the
// origin as sent), Vary "Origin" (added), Allow-Methods "GET, POST, OPTIONS",
// Allow-Headers "Authorization, Content-Type", Max-Age "600". An OPTIONS
// request is answered 204 here without calling `next`; any other method
// goes on to `next`.
net::Handler corsFleet(net::Handler next);

}  // namespace api
