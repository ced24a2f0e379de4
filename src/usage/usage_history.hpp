#pragma once
// The quota history of one provider over the last hours, with the burn rate
// of its current rate-limit window and the projected time it runs out.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/http.hpp"
#include "util/clock.hpp"

namespace usage {

nlohmann::ordered_json buildUsageHistory(std::string_view provider, int hours, util::WallTime now);
// "5h" when it has a percentage, else "weekly", else the first window that
// has one; "" when none does or the snapshot does not decode.
std::string historyPickWindow(const nlohmann::json& snapshot);
// The used percentage of the first window named `window`: nullopt when no
// window has the name; an empty inner optional for a null percentage.
std::optional<std::optional<double>> historyWindowPct(const nlohmann::json& snapshot, std::string_view window);

// GET "/api/usage/history?provider=&hours=".
void handleUsageHistory(net::ResponseWriter& w, net::Request& r);

}  // namespace usage
