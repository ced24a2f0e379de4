#include "net/http_client.hpp"
#include "net/reverse_proxy.hpp"

namespace net {
util::Result<ClientResponse> httpDo(const ClientRequest& req) { return util::fail("http client: not available"); }
util::Result<ClientResponse> httpGet(const std::string& url, std::chrono::milliseconds timeout) {
  ClientRequest r;
  r.url = url;
  r.timeout = timeout;
  return httpDo(r);
}
util::Result<ClientResponse> httpPost(const std::string& url, std::string contentType, std::string body,
                                      std::chrono::milliseconds timeout) {
  ClientRequest r;
  r.method = "POST";
  r.url = url;
  r.headers.set("Content-Type", std::move(contentType));
  r.body = std::move(body);
  r.timeout = timeout;
  return httpDo(r);
}
std::string redactURL(const std::string& url) { return ""; }
Handler reverseProxy(std::string backendAddr, ReverseProxyOptions opts) {
  return [](ResponseWriter& w, Request&) {
    w.writeHeader(502);
  };
}
}  // namespace net
