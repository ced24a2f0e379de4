/*
 * Builds a request from plain strings, cutting the target at its first "?": "/api/x?a=1" gives the
 * raw path "/api/x" and the query "a=1".
 */
#include "net/recorder.hpp"

namespace net {

Request makeRequest(std::string method, std::string target, std::string body, std::string remoteAddr) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  r.rawPath = q == std::string::npos ? target : target.substr(0, q);
  r.rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
  // A path that fails to decode is kept in its raw form.
  r.path = percentDecode(r.rawPath, false).value_or(r.rawPath);
  r.remoteAddr = std::move(remoteAddr);
  r.host = "127.0.0.1";
  r.headers.set("Host", r.host);
  if (!body.empty()) r.body = std::make_shared<StringBody>(std::move(body));
  return r;
}

}  // namespace net
