#pragma once
// Pairing a phone: POST "/api/pair/start" asks the coordination server for a
// code and opens the local pairing window; POST "/pair/device" is the
// phone's claim of that code, answered with its device token.
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace api {

// The label and install id of a claim: control characters (below U+0020 and
// U+007F) dropped, invalid UTF-8 read as U+FFFD, at most 40 characters kept;
// "device" when nothing is left.
std::string cleanPairLabel(std::string_view s);

// The operating system's host name ("" when it has none).
std::string osHostname();

void handlePairStart(net::ResponseWriter& w, net::Request& r);
void handlePairDevice(net::ResponseWriter& w, net::Request& r);

}  // namespace api
