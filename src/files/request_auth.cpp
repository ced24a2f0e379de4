#include "files/request_auth.hpp"

#include <mutex>

#include "identity/devices.hpp"

namespace files {

namespace {
std::mutex gAuthMu;
RequestAuth gAuth;
}  // namespace

void setRequestAuth(RequestAuth a) {
  std::lock_guard lk(gAuthMu);
  gAuth = std::move(a);
}

bool checkRequestToken(net::ResponseWriter& w, net::Request& r) {
  std::function<bool(net::ResponseWriter&, net::Request&)> f;
  {
    std::lock_guard lk(gAuthMu);
    f = gAuth.checkToken;
  }
  if (!f) {
    net::httpError(w, "unauthorized", 401);
    return false;
  }
  return f(w, r);
}

std::string requestDevice(const net::Request& r) {
  const std::string token = requestToken(r);
  if (token.empty()) return "";
  return identity::idStore().TokenDevice(token).value_or("");
}

std::string requestToken(const net::Request& r) {
  std::function<std::string(const net::Request&)> f;
  {
    std::lock_guard lk(gAuthMu);
    f = gAuth.tokenOf;
  }
  return f ? f(r) : "";
}

Caller requestCaller(const net::Request& r) {
  std::function<bool(const net::Request&)> f;
  {
    std::lock_guard lk(gAuthMu);
    f = gAuth.isOwner;
  }
  return f && f(r) ? Caller::owner : Caller::device;
}

void auditRequest(const net::Request& r, const std::string& action, const std::string& detail) {
  std::function<void(const net::Request&, const std::string&, const std::string&)> f;
  {
    std::lock_guard lk(gAuthMu);
    f = gAuth.audit;
  }
  if (f) f(r, action, detail);
}

}  // namespace files
