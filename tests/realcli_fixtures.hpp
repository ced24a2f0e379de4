#pragma once
// Where the screens and hook payloads captured from the installed CLIs are:
// those kept under tests/fixtures/realcli, or, when the CLIs installed now
// are re-checked (scripts/real-cli/screens.sh), a fresh capture of the same
// name in the folder REALCLI_FIXTURES names.
#include <cstdlib>
#include <filesystem>
#include <string>

inline std::string realCLIPath(const std::string& name) {
  if (const char* dir = std::getenv("REALCLI_FIXTURES"); dir && *dir) {
    std::string fresh = std::string(dir) + "/" + name;
    if (std::filesystem::exists(fresh)) return fresh;
  }
  return std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/realcli/" + name;
}
