#pragma once
// Internal to src/net: the small pieces of HTTP/1.1 framing the server
// writes by hand (status lines, error answers, the type of an unlabelled
// body) and the split of a request target.
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace net::detail {

bool bodyAllowed(int status);
// The Content-Type a body without one gets, from its first bytes.
std::string sniffType(std::string_view body);
// Fills the request's target parts; false when the target is malformed.
bool splitTarget(std::string_view target, Request& r);
// A whole answer that closes the connection: status line, a plain-text body.
std::string simpleAnswer(int status, std::string_view text);
// The status line and header block of a response (header values never
// carry line breaks onto the wire).
std::string responseHead(int status, bool http10, const Headers& headers);

}  // namespace net::detail
