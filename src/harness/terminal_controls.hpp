#pragma once
// Screen text cleaned of terminal control sequences before the runtime
// readers of every harness match their patterns against it.
#include <string>
#include <string_view>

namespace harness {

// Four removals in this order: device-control, start-of-string,
// privacy-message and application-command strings (through the nearest
// string terminator, bell or the end, across lines); operating-system
// commands (with their closing bell or string terminator when present);
// control sequences; then any other escape with the character after it,
// unless that is a line feed, so a stray escape never joins two lines.
std::string stripTerminalControls(std::string_view text);

}  // namespace harness
