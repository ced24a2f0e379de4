#pragma once
// `agent service install|uninstall|start|stop|run`.
#include <string>
#include <vector>

namespace ops {

int runService(const std::vector<std::string>& args);

}  // namespace ops
