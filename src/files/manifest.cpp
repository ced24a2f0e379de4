// The manifest of a folder: every regular file below it, for a client that
// fetches the whole folder. All or nothing, within fixed limits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "files/dir_entries.hpp"
#include "files/handlers.hpp"
#include "files/json_status.hpp"
#include "files/open_beneath.hpp"
#include "files/request_auth.hpp"
#include "files/roots.hpp"
#include "net/reply.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"

namespace files {

namespace {

constexpr size_t kManifestMaxFiles = 250;
constexpr int64_t kManifestMaxBytes = 2147483648;

struct fileManifestEntry {
  std::string Path, Name, Rel;
  int64_t Size = 0;
};

// Why a walk ended early. The first stop passes up through every level of the recursion and the
// handler turns it into one reply: Count and Bytes give 413, Escaped 403, Other 400.
enum class Stop { None, Count, Bytes, Escaped, Other };

struct Walk {
  explicit Walk(Caller who) : deny(who) {}
  std::string folder;  // resolved manifest folder
  // Limit for a single file; kManifestMaxBytes separately limits the sum of them all.
  int64_t maxFile = 0;
  DenyList deny;  // what it holds is skipped, folders and files alike
  std::vector<fileManifestEntry> files;
  int64_t total = 0;
  // Folders open at the moment. Only a successful return counts it down again, because any other
  // result ends the whole walk.
  int depth = 0;

  // Folders are opened one element at a time without following links, from
  // the manifest folder's own descriptor.
  Stop dir(int fd, const std::string& relPrefix) {
    // The manifest folder itself is level 1, so 256 levels pass and the 257th stops. Each level
    // keeps a descriptor open while its subfolders are walked.
    if (++depth > 256) return Stop::Other;
    auto names = readDirNames(fd);
    if (!names) return Stop::Other;
    for (auto& n : *names) {
      struct stat st {};
      if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Stop::Other;
      std::string rel = relPrefix.empty() ? n : relPrefix + "/" + n;
      // A link is left out without failing the manifest, whatever it points to.
      if (S_ISLNK(st.st_mode)) continue;
      // Tested before the folder branch, so a denied folder is never opened and nothing below it
      // is listed.
      if (deny.deniesFile(folder + "/" + rel, st)) continue;
      if (S_ISDIR(st.st_mode)) {
        int sub = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) return Stop::Other;
        FdCloser c(sub);
        if (Stop s = dir(sub, rel); s != Stop::None) return s;
        continue;
      }
      // Tested before adding: the 250th file still fits, and the walk stops at the next candidate
      // instead of returning a shortened list.
      if (files.size() >= kManifestMaxFiles) return Stop::Count;
      std::string joined = folder + "/" + rel;
      Resolved res = filesResolveStatus(joined, true, false, deny);
      if (res.status != 0) return Stop::Escaped;
      struct stat fst {};
      if (::stat(res.path.c_str(), &fst) != 0) return Stop::Other;
      if (!S_ISREG(fst.st_mode)) continue;
      // A sum of exactly 2147483648 bytes is still accepted; one byte more stops the walk.
      if (fst.st_size > maxFile || total + fst.st_size > kManifestMaxBytes) return Stop::Bytes;
      // The file must be what the walk found, at the place it found it.
      if (res.path != util::cleanPath(joined)) return Stop::Escaped;
      files.push_back(fileManifestEntry{res.path, n, rel, fst.st_size});
      total += fst.st_size;
    }
    --depth;
    return Stop::None;
  }
};

json limitsReply(const char* error) {
  return json{{"error", error}, {"max_files", kManifestMaxFiles}, {"max_bytes", kManifestMaxBytes}};
}

}  // namespace

void handleFilesManifest(net::ResponseWriter& w, net::Request& r) {
  std::string raw(util::trimSpace(r.query("path")));
  if (raw.empty()) return net::httpError(w, "folder path required", 400);
  Resolved res = filesResolveStatus(raw, true, false, requestCaller(r));
  if (res.status == 400) return net::httpError(w, kNulPathError, 400);
  if (res.status != 0) return net::httpError(w, "path not allowed (outside permitted roots)", 403);
  Opened dir = openBeneath(allowedFileRoots(), res.path, O_RDONLY | O_DIRECTORY);
  if (dir.fd < 0) {
    if (dir.escaped()) return net::httpError(w, "path not allowed (outside permitted roots)", 403);
    return net::httpError(w, "not a directory", 400);
  }
  FdCloser closer(dir.fd);
  Walk walk(requestCaller(r));
  // With "/" kept as it is, joining would give "//a"; the empty string gives "/a".
  walk.folder = res.path == "/" ? "" : res.path;
  walk.maxFile = maxFileBytes();
  switch (walk.dir(dir.fd, "")) {
    case Stop::None: break;
    case Stop::Count: return writeFilesJSONStatus(w, 413, limitsReply("folder exceeds file-count limit"));
    case Stop::Bytes: return writeFilesJSONStatus(w, 413, limitsReply("folder exceeds byte limit"));
    case Stop::Escaped: return net::httpError(w, "folder contains a path outside permitted roots", 403);
    case Stop::Other: return net::httpError(w, "could not read folder", 400);
  }
  // Makes the order independent of how the folders were read. Paths compare byte by byte, so
  // "a.txt" comes before "a/b", as '.' (0x2E) is below '/' (0x2F).
  std::sort(walk.files.begin(), walk.files.end(),
            [](const fileManifestEntry& a, const fileManifestEntry& b) { return a.Rel < b.Rel; });
  json list = json::array();
  for (auto& f : walk.files) list.push_back(json{{"path", f.Path}, {"name", f.Name}, {"rel", f.Rel}, {"size", f.Size}});
  net::writeJSON(w, json{{"path", res.path},
                         {"files", std::move(list)},
                         {"count", walk.files.size()},
                         {"bytes", walk.total},
                         {"max_files", kManifestMaxFiles},
                         {"max_bytes", kManifestMaxBytes}});
}

}  // namespace files
