#pragma once
// The systemd system unit that runs `agent service run` as root at boot and
// restarts it when it fails. Stopping it leaves the agent's processes
// running (KillMode=process). Managed through `systemctl`.
#include <string>

#include "util/result.hpp"

namespace ops {

// "TarvikPerimo.service" / "TarvikPerimoDev.service".
std::string serviceUnitName();
// The unit folder: TARVIK_SYSTEMD_UNIT_DIR, else "/etc/systemd/system".
std::string serviceUnitDir();
// The unit file's text for this executable; an error for a path systemd
// could not take literally (control characters).
util::Result<std::string> serviceUnitText(const std::string& exe);

util::Status installService();
util::Status removeService();
util::Status controlService(bool start);

}  // namespace ops
