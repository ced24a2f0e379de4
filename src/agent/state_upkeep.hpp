#pragma once
// What a long-running role does to the state folder before it serves: the
// folder becomes owner-only (0700) with owner-only files, and the temporary
// files of writes that a crash interrupted (kill -9, power loss) are removed
// from it and from every folder a store writes to.
namespace agent {

void prepareStateFolder();

}  // namespace agent
