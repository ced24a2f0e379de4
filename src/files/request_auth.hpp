#pragma once
// How the file routes authenticate a request and record what it did: the
// token layer's own steps (lockout, failure record, failure delay), the
// device registry, and the audit log with the request's client address.
#include <string>

#include "files/deny_list.hpp"
#include "net/http.hpp"

namespace files {

// Authenticates a request by its bearer token exactly as the token wrapper
// does and answers 429/401 itself; true when the request may go on.
bool checkRequestToken(net::ResponseWriter& w, net::Request& r);
// The id of the registered, non-revoked device whose token the request
// carries, or "".
std::string requestDevice(const net::Request& r);
// The request's token as the token wrapper reads it, or "".
std::string requestToken(const net::Request& r);
// The owner, or (for every other token) a device: whose deny list the
// request meets.
Caller requestCaller(const net::Request& r);
// Records an entry in the audit log with the request's client address.
void auditRequest(const net::Request& r, const std::string& action, const std::string& detail);

}  // namespace files
