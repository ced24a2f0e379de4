#pragma once
// What the file routes need from the API's token layer, which sits above
// them: the API fills these slots when it builds its route table. Until
// then every token check fails, so nothing is served unauthenticated. The
// device a token belongs to comes from the registry (identity) directly.
#include <functional>
#include <string>

#include "files/deny_list.hpp"
#include "net/http.hpp"

namespace files {

struct RequestAuth {
  // Authenticates a request by its bearer token exactly as the token wrapper
  // does (lockout, failure record, failure delay) and answers 429/401
  // itself; true when the request may go on.
  std::function<bool(net::ResponseWriter&, net::Request&)> checkToken;
  // The request's token as the token wrapper reads it, or "".
  std::function<std::string(const net::Request&)> tokenOf;
  // Whether the request carries the owner token.
  std::function<bool(const net::Request&)> isOwner;
  // Records an entry in the audit log with the request's client address.
  std::function<void(const net::Request&, const std::string& action, const std::string& detail)> audit;
};

void setRequestAuth(RequestAuth a);
bool checkRequestToken(net::ResponseWriter& w, net::Request& r);
// The id of the registered, non-revoked device whose token the request
// carries, or "".
std::string requestDevice(const net::Request& r);
std::string requestToken(const net::Request& r);
// The owner, or (for every other token, and until the slot is filled) a
// device: whose deny list the request meets.
Caller requestCaller(const net::Request& r);
void auditRequest(const net::Request& r, const std::string& action, const std::string& detail);

}  // namespace files
