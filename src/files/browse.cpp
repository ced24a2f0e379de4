// Listing a folder (or the roots), stat of one path, and folder creation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "files/body_json.hpp"
#include "files/dir_entries.hpp"
#include "files/handlers.hpp"
#include "files/open_beneath.hpp"
#include "files/request_auth.hpp"
#include "files/roots.hpp"
#include "net/reply.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace files {

namespace {

// The most names one listing returns: a folder with 501 gives 500 entries and truncated true.
constexpr size_t kListMax = 500;

struct fileEntry {
  std::string Name, Path;
  bool Dir = false;
  int64_t Size = 0, Mtime = 0;
  bool Root = false;
};

json toJSON(const fileEntry& e) {
  json j{{"name", e.Name}, {"path", e.Path}, {"dir", e.Dir}, {"size", e.Size}, {"mtime", e.Mtime}};
  if (e.Root) j["root"] = true;
  return j;
}

// Builds the top level from the permitted roots, with size and mtime 0 since neither is looked up.
// The inbox joins them only when it exists as a folder. The empty path marks this answer as the
// top level.
void listRoots(net::ResponseWriter& w) {
  json entries = json::array();
  for (auto& root : allowedFileRoots())
    entries.push_back(toJSON(fileEntry{util::baseName(root), root, true, 0, 0, true}));
  std::string inbox = fileInboxDir();
  struct stat st {};
  if (!inbox.empty() && ::stat(inbox.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    entries.push_back(toJSON(fileEntry{kInboxDisplayName, inbox, true, 0, 0, true}));
  net::writeJSON(w, json{{"path", ""}, {"entries", std::move(entries)}});
}

}  // namespace

void handleFilesList(net::ResponseWriter& w, net::Request& r) {
  std::string raw(util::trimSpace(r.query("path")));
  if (raw.empty()) return listRoots(w);
  Resolved res = filesResolveStatus(raw, true, false, requestCaller(r));
  if (res.status == 400) return net::httpError(w, kNulPathError, 400);
  if (res.status != 0) return net::httpError(w, "path not allowed (outside permitted roots)", 403);
  // The folder is read through this descriptor, so a rename after the path check does not switch
  // what is listed.
  Opened dir = openBeneath(allowedFileRoots(), res.path, O_RDONLY | O_DIRECTORY);
  if (dir.fd < 0) {
    if (dir.escaped()) return net::httpError(w, "path not allowed (outside permitted roots)", 403);
    return net::httpError(w, "not a directory", 400);
  }
  FdCloser closer(dir.fd);
  auto names = readDirNames(dir.fd);
  if (!names) return net::httpError(w, names.error(), 500);
  // Names arrive in byte order and are cut before the stat loop, so at most 500 are examined, and
  // a folder beyond the cut is not pulled forward by the later sort.
  bool truncated = names->size() > kListMax;
  if (truncated) names->resize(kListMax);
  std::vector<fileEntry> entries;
  entries.reserve(names->size());
  for (auto& n : *names) {
    fileEntry e;
    e.Name = n;
    e.Path = util::joinPath(res.path, n);
    struct stat st {};
    // Links are described, not followed: one that points to a folder has dir false and the length
    // of its target as size. A name that vanished since the read stays listed with zeros.
    if (::fstatat(dir.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      e.Dir = S_ISDIR(st.st_mode);
      if (!e.Dir) {
        e.Size = st.st_size;
        e.Mtime = st.st_mtime;
      }
    }
    entries.push_back(std::move(e));
  }
  // Folders come first, then names without regard to case. The stable sort keeps byte order for
  // names that differ only in case, so README stays before readme.
  std::stable_sort(entries.begin(), entries.end(), [](const fileEntry& a, const fileEntry& b) {
    if (a.Dir != b.Dir) return a.Dir;
    return util::toLower(a.Name) < util::toLower(b.Name);
  });
  json list = json::array();
  for (auto& e : entries) list.push_back(toJSON(e));
  net::writeJSON(w, json{{"path", res.path}, {"entries", std::move(list)}, {"truncated", truncated}});
}

void handleFilesStat(net::ResponseWriter& w, net::Request& r) {
  Resolved res = filesResolveStatus(util::trimSpace(r.query("path")), false, false, requestCaller(r));
  if (res.status == 400) return net::httpError(w, kNulPathError, 400);
  if (res.status != 0) return net::httpError(w, "path not allowed", 403);
  struct stat st {};
  // A path that passes the check but fails stat is a normal answer with exists false, not an HTTP
  // error.
  if (::stat(res.path.c_str(), &st) != 0) return net::writeJSON(w, json{{"path", res.path}, {"exists", false}});
  net::writeJSON(w, json{{"path", res.path},
                         {"exists", true},
                         {"dir", S_ISDIR(st.st_mode)},
                         {"size", static_cast<int64_t>(st.st_size)},
                         {"mtime", static_cast<int64_t>(st.st_mtime)}});
}

void handleFilesMkdir(net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "POST")) return;
  auto body = readBodyObject(r, 8192);
  std::optional<std::string> parent, name;
  if (body) {
    parent = textMember(*body, "parent");
    name = textMember(*body, "name");
  }
  // Either one is empty when the body was unreadable or the member was not text. A missing member
  // arrives as "" and goes on to the later checks.
  if (!parent || !name) return net::httpError(w, "bad json", 400);
  Resolved res = filesResolveStatus(util::trimSpace(*parent), true, false, requestCaller(r));
  if (res.status == 400) return net::httpError(w, kNulPathError, 400);
  if (res.status != 0) return net::httpError(w, "parent not allowed", 403);
  // O_PATH is enough because the descriptor only anchors mkdirat; it needs no read permission on
  // the parent.
  Opened dir = openBeneath(allowedFileRoots(), res.path, O_PATH | O_DIRECTORY);
  if (dir.fd < 0) {
    if (dir.escaped()) return net::httpError(w, "parent not allowed", 403);
    return net::httpError(w, "parent is not a directory", 400);
  }
  FdCloser closer(dir.fd);
  if (!validWorkspaceDirName(*name)) return net::httpError(w, "invalid folder name", 400);
  std::string target = util::joinPath(res.path, *name);
  if (!underRoot(res.path, target)) return net::httpError(w, "path not allowed", 403);
  // Created relative to the opened parent, so replacing part of the path in the meantime does not
  // move the new folder. The process umask can narrow 0755.
  if (::mkdirat(dir.fd, name->c_str(), 0755) != 0) {
    if (errno == EEXIST) return net::httpError(w, "folder already exists", 409);
    return net::httpError(w, "could not create folder", 500);
  }
  net::writeJSON(w, json{{"ok", true}, {"path", target}, {"name", *name}});
}

}  // namespace files
