#pragma once
// What a caller of the file, git, pull and fabric routes may never reach,
// whatever the roots say. Everyone is kept from the agent's own secrets
// (files/agent_secrets.hpp). The owner otherwise keeps its whole home; any
// other caller (a paired device, a grant such a caller issued, a fabric
// app's workspace) is also kept from the user's well-known credentials:
// SSH and GnuPG keys, the hosted CLIs' logins, cloud and package-registry
// credentials, .netrc and the keyrings.
//
// Files are matched by name and by identity: a regular file with more than
// one link is refused when any denied file shares its device and inode, so
// a hard link placed elsewhere does not carry a secret out; a file that
// carries the mark of the agent's state files is refused as well, so one
// whose other name the agent has since replaced stays refused.
#include <sys/stat.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace files {

enum class Caller { owner, device };

// The user's credential files and folders (resolved like the roots): a
// fixed set below the home folder and the XDG folders, the settings that
// move the hosted CLIs' homes, and every auth file the harness table names.
// Resolved again when the home or a setting changes, when the home folder
// changed on disk, and every few seconds (files/path_cache.hpp).
std::vector<std::string> credentialPaths();

// One request's deny list. Built once per request (cheaply: the resolved
// paths are cached) and used on its thread.
class DenyList {
 public:
  explicit DenyList(Caller who);

  // Whether a resolved path is denied or lies below a denied folder.
  bool deniesPath(std::string_view resolved) const;
  // Whether the file that `st` describes (from stat or fstat of the opened
  // file `fd`, when given) is denied: by its resolved path, for a regular
  // file with other names by being one of the denied files under another
  // name, and for every regular file by carrying the mark of the agent's
  // state files (util/state_mark.hpp), whatever it is called now.
  bool deniesFile(std::string_view resolved, const struct stat& st, int fd = -1) const;
  // The denied paths, resolved; a folder covers everything below it.
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  void collectInodes() const;

  std::vector<std::string> paths_;
  // Filled on the first file with more than one link.
  mutable bool collected_ = false;
  mutable bool overflow_ = false;  // too many files to know them all: refuse every linked file
  mutable std::set<std::pair<dev_t, ino_t>> inodes_;
};

}  // namespace files
