#pragma once
// The event routes that need the access layer: the server-sent event stream
// (a device's streams end when the device is revoked), the dismissal of one
// event (device alerts only by a device administrator) and the approval
// answer that types one permitted key into a waiting harness (audited).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace session {
class Manager;
}
namespace notify {
class notifier;
}

namespace api {

inline constexpr std::chrono::milliseconds kEventStreamPing{25'000};

// The bytes an approval key stands for; nullopt for a key that is not
// allowed. An empty key is Enter.
std::optional<std::string> approveKeyBytes(std::string_view key);

void serveEventsStream(notify::notifier& n, net::ResponseWriter& w, net::Request& r,
                       std::chrono::milliseconds ping = kEventStreamPing);
void serveDismiss(notify::notifier& n, net::ResponseWriter& w, net::Request& r);
void serveApprove(notify::notifier& n, session::Manager& m, net::ResponseWriter& w, net::Request& r);

// The routes, over the process's notifier.
void handleEventsStream(net::ResponseWriter& w, net::Request& r);
void handleDismiss(net::ResponseWriter& w, net::Request& r);
void handleApprove(session::Manager& m, net::ResponseWriter& w, net::Request& r);

}  // namespace api
