#pragma once
// Where the file routes and the git views may look and write: the read
// roots, the write roots with the inbox, the diff roots, the per-file limit,
// the resolution of a client's path with its containment test, and the rule
// for new folder names. Everything is computed anew from the environment and
// the file system at each call; nothing is cached. Each root is resolved
// (symbolic links followed) when the list is built, so resolved paths are
// compared with resolved roots. What the caller's deny list holds
// (files/deny_list.hpp) is refused whatever the roots say.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/deny_list.hpp"

namespace files {

inline constexpr int64_t kDefaultMaxFileBytes = 5368709120;  // 5 GiB

// A root list: items split on ";" or ",", trimmed, empty ones skipped, each
// made absolute against the working folder and cleaned. Never
// symlink-resolved; the folders need not exist.
std::vector<std::string> parseRootList(std::string_view raw);

// QUORVEL_BETA_FILES_ROOTS, else the home folder; then the uploads folder
// and each write root, unless it already lies under one of them: what may
// be written may be read back. Each resolved.
std::vector<std::string> allowedFileRoots();
// QUORVEL_BETA_FILES_WRITE_ROOTS, else the inbox alone (created, 0755, on
// every call). Empty when neither is known: every write is refused. Each
// resolved.
std::vector<std::string> allowedFileWriteRoots();
// QUORVEL_BETA_DIFF_ROOTS, else the home folder. Each resolved.
std::vector<std::string> allowedDiffRoots();

// ~/Downloads/Tarvik, or "" when the home folder is unknown.
std::string fileInboxDir();
inline constexpr const char* kInboxDisplayName = "Tarvik Inbox";

// QUORVEL_BETA_FILES_MAX_FILE when it parses as a positive integer, else
// 5 GiB.
int64_t maxFileBytes();

// Component-wise containment of two absolute, cleaned paths: `path` is the
// root itself or lies below it. Case-sensitive, as the file system is; a
// relative path is never inside.
bool underRoot(std::string_view root, std::string_view path);
bool underAnyRoot(const std::vector<std::string>& roots, std::string_view path);

// The absolute, cleaned form of a client's path ("" when the working folder
// is unknown); an empty path is the working folder.
std::string absClean(std::string_view path);

// The absolute, cleaned path with every link of its longest existing
// leading part resolved and the missing rest appended.
std::string resolveAsFarAsExists(std::string_view path);

// No file name holds a NUL byte: a path with one is refused (400), never
// cut short at it.
inline bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }
inline constexpr const char* kNulPathError = "path contains a NUL byte";

struct Resolved {
  std::string path;  // symlink-free candidate; use only when status is 0
  int status = 403;  // 0 allowed, 400 NUL in the path, 403 outside / unusable / secret, 404 missing
};

// Resolves every symbolic link of the path and checks the result against
// the write roots (`write`) or the read roots. With `mustExist` a missing
// path is 404 inside a root and 403 outside; without, a new file needs an
// existing parent folder. A link whose target cannot be followed counts as
// missing only when its target lies inside a root; otherwise 403, so a
// dangling link can never be used to name a place outside. What the deny
// list holds is 403, existing or not, and so is an existing file that is a
// denied file under another name.
Resolved filesResolveStatus(std::string_view path, bool mustExist, bool write, const DenyList& deny);
Resolved filesResolveStatus(std::string_view path, bool mustExist, bool write, Caller who = Caller::device);

// Tests: called with the path each time a resolution allows one, so a test
// can change the file system between the check and the caller's open.
void setResolvedHookForTest(std::function<void(const std::string&)> hook);

// The folder made absolute, cleaned and symlink-resolved (the cleaned form
// when resolution fails), and whether it lies under a diff root and outside
// the caller's deny list (never allowed when it holds a NUL byte).
std::pair<std::string, bool> diffDirAllowed(std::string_view dir, Caller who = Caller::device);

// A single, portable folder name: no reserved characters or device names,
// no leading/trailing blanks, no trailing dot, no control characters.
bool validWorkspaceDirName(std::string_view name);

}  // namespace files
