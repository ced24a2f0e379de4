// Downloads by token or grant, and the routes that issue grants.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "files/body_json.hpp"
#include "files/grants.hpp"
#include "files/handlers.hpp"
#include "files/open_beneath.hpp"
#include "files/request_auth.hpp"
#include "files/roots.hpp"
#include "files/self_urls.hpp"
#include "files/upload_name.hpp"
#include "net/file_server.hpp"
#include "net/reply.hpp"
#include "usage/counting_writer.hpp"
#include "usage/usage.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace files {

namespace {

// Held in 64 bits: 2147483648 is one more than a signed 32-bit integer can hold.
constexpr int64_t kSelectionMaxBytes = 2147483648;
constexpr size_t kSelectionMaxFiles = 250;

// Gives JSON null rather than an empty value when there are no URLs.
json selfURLsJSON() {
  auto urls = meshSelfURLs();
  if (urls.empty()) return nullptr;
  return urls;
}

// The vetted regular file behind a client's path, with its size.
struct checkedFile {
  std::string path;
  int64_t size = 0;
  int status = 0;  // 0, or the HTTP status of the refusal
  const char* error = "";
};

// Resolves the path against the roots and the deny list, then requires a regular file. A resolver
// refusal other than 400 becomes 403, a 404 included. Callers answer with status and error, and
// use path and size only when status is 0.
checkedFile checkRegular(std::string_view raw, const DenyList& deny) {
  checkedFile c;
  Resolved res = filesResolveStatus(util::trimSpace(raw), true, false, deny);
  if (res.status == 400) return {"", 0, 400, kNulPathError};
  if (res.status != 0) return {"", 0, 403, "path not allowed (outside permitted roots)"};
  c.path = res.path;
  struct stat st {};
  if (::stat(res.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {res.path, 0, 400, "not a regular file"};
  c.size = st.st_size;
  return c;
}

}  // namespace

void handleFilesGet(net::ResponseWriter& w, net::Request& r) {
  std::string path(util::trimSpace(r.query("path")));
  std::string grant = r.query("grant");
  // Starts as the stricter caller; both branches that go on replace it, a token request with its
  // own caller and a grant with the caller that issued it.
  Caller who = Caller::device;
  if (grant.empty()) {
    if (!checkRequestToken(w, r)) return;
    who = requestCaller(r);
  } else if (auto issuer = useFileGrant(grant, path)) {
    who = *issuer;
  } else {
    return net::httpError(w, "grant invalid or expired", 401);
  }
  // One list serves both the path check and the later check of the opened file.
  const DenyList deny(who);
  Resolved res = filesResolveStatus(path, true, false, deny);
  if (res.status == 400) return net::httpError(w, kNulPathError, 400);
  if (res.status == 404) return net::httpError(w, "file not found", 404);
  if (res.status != 0) return net::httpError(w, "path not allowed (outside permitted roots)", 403);
  // Non-blocking, so a pipe placed in a root cannot hold the request.
  Opened f = openBeneath(allowedFileRoots(), res.path, O_RDONLY | O_NONBLOCK);
  if (f.fd < 0) {
    if (f.escaped()) return net::httpError(w, "path not allowed (outside permitted roots)", 403);
    return net::httpError(w, "file not found", 404);
  }
  FdCloser closer(f.fd);
  struct stat st {};
  // Opening can succeed on a pipe or a folder, so the type is checked on the descriptor, the same
  // one that is sent.
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return net::httpError(w, "not a regular file", 400);
  // What was opened, not only what was vetted: a link made in between.
  if (deny.deniesFile(res.path, st, f.fd)) return net::httpError(w, "path not allowed (outside permitted roots)", 403);
  std::string base = util::baseName(res.path);
  std::string stored;
  try {
    // The sanitised name, not the raw one, goes between the quotes of the header. A throw here
    // ends in 500 before either header is set.
    stored = files::sanitizeUpload(base);
  } catch (const std::exception&) { return net::httpError(w, "entropy unavailable", 500); }
  w.header().set("Content-Disposition", "attachment; filename=\"" + stored + "\"");
  w.header().set("X-Tarvik-Name", stored);
  std::string device = requestDevice(r);
  // Stands between the file server and w to count what is sent; the count is complete only after
  // serving, so it is booked last.
  usage::countingResponseWriter cw(w);
  net::serveOpenFile(cw, r, f.fd, base);
  usage::countTransfer(device, false, cw.n);
}

void handleFilesGrant(net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "POST")) return;
  auto body = readBodyObject(r, 4096);
  std::optional<std::string> path;
  if (body) path = textMember(*body, "path");
  if (!path) return net::httpError(w, "bad json", 400);
  const Caller who = requestCaller(r);
  checkedFile c = checkRegular(*path, DenyList(who));
  if (c.status != 0) return net::httpError(w, c.error, c.status);
  // The grant is made for the resolved path, not the text the client sent, and the reply returns
  // that path beside the token.
  IssuedGrant g = newFileGrant(c.path, GrantClock::now(), who);
  if (g.token.size() <= 3) return net::httpError(w, "entropy unavailable", 500);
  net::writeJSON(w, json{{"grant", g.token},
                         {"path", c.path},
                         {"exp", std::chrono::duration_cast<std::chrono::seconds>(g.exp.time_since_epoch()).count()},
                         {"mesh_urls", selfURLsJSON()}});
}

void handleFilesGrants(net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "POST")) return;
  auto body = readBodyObject(r, 131072);
  std::vector<std::string> paths;
  bool ok = body.has_value();
  if (ok) {
    // A missing or null member leaves the list empty, which ends in 413 below; a member of another
    // type or an element that is not text is a 400.
    const json* p = util::jfield(*body, "paths");
    if (p && !p->is_null()) {
      if (!p->is_array()) ok = false;
      for (size_t i = 0; ok && i < p->size(); ++i) {
        if (!(*p)[i].is_string()) ok = false;
        else paths.push_back((*p)[i].get<std::string>());
      }
    }
  }
  if (!ok) return net::httpError(w, "bad json", 400);
  if (paths.empty() || paths.size() > kSelectionMaxFiles) return net::httpError(w, "invalid file count", 413);
  // The whole selection is vetted before any grant exists.
  std::vector<checkedFile> selection;
  // Filled with resolved paths, so two spellings of one path count as a duplicate.
  std::set<std::string> seen;
  int64_t total = 0;
  const int64_t maxFile = maxFileBytes();
  const Caller who = requestCaller(r);
  const DenyList deny(who);
  for (auto& raw : paths) {
    Resolved res = filesResolveStatus(util::trimSpace(raw), true, false, deny);
    if (res.status == 400) return net::httpError(w, kNulPathError, 400);
    if (res.status != 0) return net::httpError(w, "path not allowed (outside permitted roots)", 403);
    if (!seen.insert(res.path).second) return net::httpError(w, "duplicate path", 400);
    checkedFile c = checkRegular(res.path, deny);
    if (c.status != 0) return net::httpError(w, c.error, c.status);
    // The per-file test comes first, so the sum is formed only for a file within maxFile. Exactly
    // the limit passes: with total 2147483000 a file of 648 bytes fits and one of 649 does not.
    if (c.size > maxFile || total + c.size > kSelectionMaxBytes)
      return net::httpError(w, "selection exceeds byte limit", 413);
    total += c.size;
    selection.push_back(std::move(c));
  }
  json out = json::array();
  // The selection keeps the order of the request, so the grants line up with the paths that were
  // sent.
  for (auto& c : selection) {
    IssuedGrant g = newFileGrant(c.path, GrantClock::now(), who);
    if (g.token.size() <= 3) return net::httpError(w, "entropy unavailable", 500);
    out.push_back(json{{"path", c.path}, {"grant", g.token}});
  }
  net::writeJSON(
      w,
      json{{"grants", std::move(out)}, {"count", selection.size()}, {"bytes", total}, {"mesh_urls", selfURLsJSON()}});
}

}  // namespace files
