#pragma once
// Fills the janitor's slots with the subsystems of this build, then starts
// it. Called by the roles that run the janitor (the durable host, and the
// front end when it serves in-process).
#include "identity/stores.hpp"

namespace agent {

// Fills the janitor's slots with this process's subsystems (once).
void installJanitorHooks();
void startWiredJanitor(identity::StoresPtr stores);

}  // namespace agent
