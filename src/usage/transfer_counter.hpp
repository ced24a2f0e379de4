#pragma once
// Bytes moved by the file routes, per device and UTC month.
#include <cstdint>
#include <string_view>

namespace usage {

// Adds `n` bytes to the device's counter of the current month: to "up" when
// `up` (a device sent them to the agent), else to "down". An empty device
// id counts as "local"; n <= 0 changes nothing.
void countTransfer(std::string_view device, bool up, int64_t n);

}  // namespace usage
