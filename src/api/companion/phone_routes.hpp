#pragma once
// The routes by which a paired phone offers its ports to the PC: its ADB
// port announcement, its SSH lease, and the administrator's choice of the
// phone the SSH forward reaches.
#include "net/http.hpp"

namespace api {

void handleAdbPort(net::ResponseWriter& w, net::Request& r);
void handleDeviceLease(net::ResponseWriter& w, net::Request& r);
void handleSSHSelect(net::ResponseWriter& w, net::Request& r);

}  // namespace api
