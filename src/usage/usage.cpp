/*
 * Cuts both counter keys from one UTC day text: "2025-03-09" gives "2025-03".
 */
#include "usage/usage.hpp"

#include "util/timefmt.hpp"

namespace usage {

std::string transferMonthKey(util::WallTime t) { return util::utcDay(t).substr(0, 7); }
std::string relayDayKey(util::WallTime t) { return util::utcDay(t); }

}  // namespace usage
