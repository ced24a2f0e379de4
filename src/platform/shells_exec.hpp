#pragma once
// The console command line of a session shell name, and PATH lookups.
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The argument vector a session console runs for `shell`, by exact name:
// "wsl", "bash", "linux": a login bash ("bash -l");
// "pwsh", "powershell": PowerShell 7 ("pwsh -NoLogo") when installed, else
// the default; anything else ("cmd", "", ...): the user's shell from SHELL,
// else bash, else sh, interactive ("-i").
std::vector<std::string> shellCommand(std::string_view shell);

// The full path of an executable `name` in the folders of `path` (the
// agent's PATH when omitted), or "" when none. A name holding "/" is
// returned as it is when executable.
std::string findExecutable(std::string_view name);
std::string findExecutable(std::string_view name, std::string_view path);

// The PATH a session's child gets: the agent's own, then the agent's folder
// and the per-user tool folders that exist as variables; empty parts skipped.
std::string sessionSearchPath();

}  // namespace platform
