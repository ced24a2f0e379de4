#pragma once
// `agent service install|uninstall|start|stop|status|logs|run`.
#include <string>
#include <vector>

#include "ops/service_unit.hpp"

namespace ops {

// `how` says what install installs (tests point it at a folder of their own).
int runService(const std::vector<std::string>& args, const ServiceInstall& how = {});

}  // namespace ops
