#pragma once
// The agent's own secrets, which no files, git, pull or fabric route may
// reach whatever the roots say: the state folders of both channels, the
// owner token files, the agent key, the LAN certificate and key, the device
// registry and the other stores. Every path is resolved (symbolic links
// followed) like the paths it is compared with; a folder covers everything
// below it.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace files {

// The list as it stands now (computed at each call, like the roots).
std::vector<std::string> agentSecretPaths();

// Whether a resolved path is one of the secrets or lies below one.
bool isAgentSecret(const std::vector<std::string>& secrets, std::string_view resolved);

// Stores that live above the file routes (the device registry, the audit
// log, the fabric store, ...) name their files through this slot, which the
// API fills when it builds its route table; the files are added to the list
// as they are.
void setExtraSecretPaths(std::function<std::vector<std::string>()> source);

}  // namespace files
