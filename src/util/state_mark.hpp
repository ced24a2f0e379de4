#pragma once
// The agent's state files carry a mark, an extended attribute, that stays
// with the file's data whatever it is later called: a hard link that a
// backup tool made to a state file keeps it after the agent has replaced
// the file by a rename (the link is then an ordinary file with one name and
// the old contents), so the file routes can still tell it for what it is.
// Best effort: a file system without user attributes keeps no mark, and a
// copy does not carry one.
#include <string>
#include <string_view>

namespace util {

// Whether `path` lies (lexically) in the state folder, where every file the
// agent writes whole is marked.
bool inAgentStateDir(std::string_view path);
// Marks the open file; failures are ignored (see above).
void markAgentState(int fd);
// Whether the open file, or the file at `path` (a last link not followed),
// carries the mark.
bool hasAgentStateMark(int fd);
bool hasAgentStateMark(const std::string& path);

}  // namespace util
