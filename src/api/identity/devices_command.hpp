#pragma once
// `agent devices ...`: lists and changes the device registry file directly,
// from the PC itself. Running servers pick the change up at their next token
// check.
#include <string>
#include <vector>

namespace api {

// `args` are the words after "devices". Everything is printed to `out`
// (standard output when null). Returns the exit status: 0, 1 (unknown id or
// failed write), 2 (usage).
int runDevices(const std::vector<std::string>& args, std::string* out = nullptr);

}  // namespace api
