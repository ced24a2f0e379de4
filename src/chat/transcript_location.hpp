#pragma once
// Which transcript file belongs to a session: the path recorded on it (by a
// harness hook, the Codex capture or an earlier adoption) when that path lies
// inside a harness's folder, else the newest matching file written after the
// session's console started that no other live session holds.
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.hpp"

namespace session {
class Session;
class Manager;
}  // namespace session

namespace chat {

struct transcriptLocation {
  std::string path;  // absolute
  bool found = false;
};

// The files matching a harness's transcript glob with their modification
// times, looked up once and shared by every session of one listing: a list
// of many sessions without a transcript would otherwise walk the same
// folders once per session. Lives for one request; not thread-safe.
class transcriptScan {
 public:
  struct file {
    std::string path;  // cleaned
    util::WallTime mtime;
  };
  // Regular files (and links to them) matching the expanded pattern.
  const std::vector<file>& files(const std::string& pattern);

 private:
  std::map<std::string, std::vector<file>> byPattern_;
};

// Checks the session's recorded path; never changes the session.
transcriptLocation resolveTranscript(const std::shared_ptr<session::Session>& s);
// Checks, replaces a foreign Codex rollout, discovers when needed, and
// records the result on the session. `scan`, when given, is shared with the
// other sessions of the same listing.
transcriptLocation adoptTranscript(session::Manager& m, const std::shared_ptr<session::Session>& s,
                                   transcriptScan* scan = nullptr);
std::string discoverTranscript(session::Manager& m, const std::shared_ptr<session::Session>& s,
                               transcriptScan* scan = nullptr);
// The recorded transcripts of every live session but `exceptID`, cleaned.
std::set<std::string> pinnedTranscripts(session::Manager& m, const std::string& exceptID);

// Opens a transcript for reading (-1 with errno on failure). A path inside
// one of the harnesses' transcript folders is opened beneath that folder's
// real descriptor, with no symbolic link allowed past it, so a link swapped
// after the path was checked can never lead the read outside; any other path
// (a caller's own file) opens as it is.
// `afterCheck` (tests only) runs after the path was checked against its root
// and before it is opened (to change the folders in that window); empty:
// nothing runs.
int openTranscript(const std::string& path, const std::function<void()>& afterCheck = {});

bool codexChatIdentity(std::string_view harnessID, std::string_view provider);
// The rollout at `path` was written by the interactive Codex client for the
// folder `workspace`.
bool codexTranscriptMatchesWorkspace(const std::string& path, std::string_view workspace);

}  // namespace chat
