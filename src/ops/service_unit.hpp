#pragma once
// The systemd system unit that runs `agent service run` as root at boot and
// restarts it when it fails. Stopping it leaves the agent's processes
// running (KillMode=process). Managed through `systemctl`.
#include <sys/types.h>

#include <string>

#include "util/result.hpp"

namespace ops {

// "TarvikPerimo.service" / "TarvikPerimoDev.service".
std::string serviceUnitName();
// The unit folder: TARVIK_SYSTEMD_UNIT_DIR, else "/etc/systemd/system".
std::string serviceUnitDir();
// The unit file's text for this executable; an error for a path systemd
// could not take literally (control characters) or refuses (quotes,
// backslashes).
util::Result<std::string> serviceUnitText(const std::string& exe);
// The executable as the first word of ExecStart: quoted, with C-style
// escapes for quote and backslash, "%%" for "%" (specifiers are expanded
// everywhere) and "\x24" for "$" ("$$" is kept literally in this position).
std::string execStartPath(const std::string& exe);

struct ServiceInstall {
  std::string exe;        // default: this executable
  uid_t owner = 0;        // who must own what the service runs
  std::string top = "/";  // the highest folder the ownership check climbs to
};

// Writes the launchers, checks that the service would run them (the
// supervision pass's own checks), writes the unit, has systemd-analyze
// verify it when installed, then reloads and enables it. Nothing is left
// registered when a step fails.
util::Status installService(const ServiceInstall& how = {});
// Stops, disables and removes the unit, then the launchers beside the
// executable.
util::Status removeService(const ServiceInstall& how);
util::Status controlService(bool start);
// `systemctl status` of the unit: its output, and whether it runs.
util::Result<std::string> serviceStatusText(bool& active);

}  // namespace ops
