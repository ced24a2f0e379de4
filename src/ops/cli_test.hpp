#pragma once
// `test e2e`: runs this executable's built-in selftest as a child.
#include <string>
#include <vector>

namespace ops {

int runCLITest(const std::vector<std::string>& args);

}  // namespace ops
