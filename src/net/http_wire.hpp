#pragma once
// Internal to src/net: the small pieces of HTTP/1.1 framing the server
// writes by hand (status lines, error answers, the type of an unlabelled
// body) and the split of a request target.
#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"

namespace net::detail {

bool bodyAllowed(int status);
// The Content-Type a body without one gets, from its first bytes.
std::string sniffType(std::string_view body);
// Fills the request's target parts; false when the target is malformed.
bool splitTarget(std::string_view target, Request& r);
// Whether a request's framing can be trusted, from its Transfer-Encoding
// values (every field, in order) and whether it has a Content-Length: 0
// when it can, else the status to refuse it with before closing (400 when
// the body's length cannot be known, 501 for a coding the server cannot
// undo).
int transferEncodingRefusal(const std::vector<std::string>& codings, bool hasLength, bool http10);
// A Host header's value is a host name or address with an optional port
// (an empty one is allowed).
bool validHost(std::string_view host);
// A whole answer that closes the connection: status line, a plain-text body.
std::string simpleAnswer(int status, std::string_view text);
// The status line and header block of a response (header values never
// carry line breaks onto the wire).
std::string responseHead(int status, bool http10, const Headers& headers);

}  // namespace net::detail
