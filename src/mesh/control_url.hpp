#pragma once
// Which coordination server this PC talks to.
#include <string>

namespace mesh {

// The built-in coordination server (a build setting).
std::string defaultControlURL();
// QUORVEL_CONTROL, else the pairing metadata's "control_url", else the
// built-in default.
std::string controlURL();

}  // namespace mesh
