#include "files/roots.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "files/upload_name.hpp"
#include "platform/open_beneath.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"

namespace files {

namespace {

std::string workingDir() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return "";
  return buf;
}

// realpath(3): every link followed; nullopt when any element is missing or
// cannot be followed.
std::optional<std::string> resolveLinks(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  ::free(r);
  return out;
}

bool lstatIsLink(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// For a link that cannot be followed: where its target would be, lexically
// (relative targets against the link's resolved folder). "" when unreadable.
std::string linkTarget(const std::string& link) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return "";
  std::string t(buf, static_cast<size_t>(n));
  if (t.empty()) return "";
  if (t.front() != '/') {
    auto parent = resolveLinks(util::dirName(link));
    t = util::joinPath(parent ? *parent : util::dirName(link), t);
  }
  return util::cleanPath(t);
}

// A root as the checks see it: every link resolved, so that a root reached
// through a symbolic link (a linked home or Downloads folder) compares equal
// to the resolved paths of the requests below it. A root that does not
// exist (yet) is resolved as far as it exists, as the paths below it are.
std::string resolvedRoot(const std::string& cleaned) {
  if (cleaned.empty()) return cleaned;
  return resolveAsFarAsExists(cleaned);
}

void resolveAll(std::vector<std::string>& roots) {
  for (auto& r : roots) r = resolvedRoot(r);
}

std::mutex gResolvedHookMu;
std::function<void(const std::string&)> gResolvedHook;

int missingStatus(const std::vector<std::string>& roots, const std::string& cleaned) {
  if (lstatIsLink(cleaned)) {
    std::string t = linkTarget(cleaned);
    return !t.empty() && underAnyRoot(roots, t) ? 404 : 403;
  }
  return underAnyRoot(roots, cleaned) ? 404 : 403;
}

}  // namespace

std::string absClean(std::string_view path) {
  std::string p(path);
  if (p.empty() || p.front() != '/') {
    std::string wd = workingDir();
    if (wd.empty()) return "";
    p = p.empty() ? wd : util::joinPath(wd, p);
  }
  return util::cleanPath(p);
}

std::vector<std::string> parseRootList(std::string_view raw) {
  std::vector<std::string> out;
  std::string s(raw);
  for (char& c : s)
    if (c == ';') c = ',';
  for (auto& item : util::split(s, ",")) {
    std::string t(util::trimSpace(item));
    if (t.empty()) continue;
    std::string a = absClean(t);
    if (!a.empty()) out.push_back(std::move(a));
  }
  return out;
}

namespace {

// The write roots; the default inbox is made only when `createInbox`.
std::vector<std::string> writeRoots(bool createInbox) {
  auto roots = parseRootList(env::get("QUORVEL_BETA_FILES_WRITE_ROOTS"));
  if (roots.empty()) {
    std::string inbox = fileInboxDir();
    if (inbox.empty()) return {};
    if (createInbox) (void)util::ensureDir(inbox, 0755);
    roots.push_back(absClean(inbox));
  }
  resolveAll(roots);
  return roots;
}

}  // namespace

std::vector<std::string> allowedFileRoots() {
  auto roots = parseRootList(env::get("QUORVEL_BETA_FILES_ROOTS"));
  if (roots.empty()) {
    if (std::string h = util::homeDir(); !h.empty()) roots.push_back(absClean(h));
  }
  resolveAll(roots);
  std::string up = resolvedRoot(absClean(files::uploadsDir()));
  if (!up.empty() && !underAnyRoot(roots, up)) roots.push_back(up);
  // What a client may write it may read back: a write root outside the read
  // roots (the inbox of a Downloads folder linked elsewhere) is one of them.
  for (auto& w : writeRoots(false))
    if (!underAnyRoot(roots, w)) roots.push_back(std::move(w));
  return roots;
}

std::vector<std::string> allowedFileWriteRoots() { return writeRoots(true); }

std::vector<std::string> allowedDiffRoots() {
  auto roots = parseRootList(env::get("QUORVEL_BETA_DIFF_ROOTS"));
  if (roots.empty()) {
    if (std::string h = util::homeDir(); !h.empty()) roots.push_back(absClean(h));
  }
  resolveAll(roots);
  return roots;
}

std::string resolveAsFarAsExists(std::string_view path) {
  std::string p = absClean(path);
  if (p.empty()) return "";
  std::string rest;
  for (;;) {
    if (auto r = resolveLinks(p)) return rest.empty() ? *r : util::cleanPath(*r + "/" + rest);
    if (p == "/") return util::cleanPath("/" + rest);
    std::string base = util::baseName(p);
    rest = rest.empty() ? base : base + "/" + rest;
    p = util::dirName(p);
  }
}

std::string fileInboxDir() {
  std::string h = util::homeDir();
  if (h.empty()) return "";
  return util::joinPath(util::joinPath(h, "Downloads"), "Tarvik");
}

int64_t maxFileBytes() {
  auto v = util::parseInt(util::trimSpace(env::get("QUORVEL_BETA_FILES_MAX_FILE")));
  if (v && *v > 0) return *v;
  return kDefaultMaxFileBytes;
}

bool underRoot(std::string_view root, std::string_view path) { return platform::underRoot(root, path); }

bool underAnyRoot(const std::vector<std::string>& roots, std::string_view path) {
  for (auto& r : roots)
    if (underRoot(r, path)) return true;
  return false;
}

Resolved filesResolveStatus(std::string_view path, bool mustExist, bool write, Caller who) {
  return filesResolveStatus(path, mustExist, write, DenyList(who));
}

Resolved filesResolveStatus(std::string_view path, bool mustExist, bool write, const DenyList& deny) {
  Resolved out;
  if (hasNul(path)) {
    out.status = 400;
    return out;
  }
  std::string cleaned = absClean(path);
  if (cleaned.empty()) return out;
  // What the deny list holds is refused before anything else, so that not
  // even its existence shows.
  if (deny.deniesPath(resolveAsFarAsExists(cleaned))) return out;
  auto roots = write ? allowedFileWriteRoots() : allowedFileRoots();
  if (auto real = resolveLinks(cleaned)) {
    out.path = *real;
  } else if (mustExist) {
    out.status = missingStatus(roots, cleaned);
    return out;
  } else {
    auto parent = resolveLinks(util::dirName(cleaned));
    if (!parent) {
      out.status = underAnyRoot(roots, cleaned) ? 404 : 403;
      return out;
    }
    std::string base = util::baseName(cleaned);
    if (base == "." || base == ".." || base == "/") return out;
    out.path = util::joinPath(*parent, base);
    // A new name that is in fact a dangling link would create its target.
    if (lstatIsLink(out.path)) {
      std::string t = linkTarget(out.path);
      if (t.empty() || !underAnyRoot(roots, t)) return out;
    }
  }
  if (!underAnyRoot(roots, out.path) || deny.deniesPath(out.path)) return out;
  // An existing file may be a denied one under another name.
  struct stat st {};
  if (::stat(out.path.c_str(), &st) == 0 && deny.deniesFile(out.path, st)) return out;
  out.status = 0;
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lk(gResolvedHookMu);
    hook = gResolvedHook;
  }
  if (hook) hook(out.path);
  return out;
}

void setResolvedHookForTest(std::function<void(const std::string&)> hook) {
  std::lock_guard lk(gResolvedHookMu);
  gResolvedHook = std::move(hook);
}

std::pair<std::string, bool> diffDirAllowed(std::string_view dir, Caller who) {
  if (hasNul(dir)) return {"", false};
  std::string cleaned = absClean(dir);
  if (cleaned.empty()) return {"", false};
  std::string p = resolveLinks(cleaned).value_or(cleaned);
  return {p, underAnyRoot(allowedDiffRoots(), p) && !DenyList(who).deniesPath(resolveAsFarAsExists(p))};
}

bool validWorkspaceDirName(std::string_view name) {
  if (name.empty() || util::trimSpace(name).size() != name.size()) return false;
  if (name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20) return false;
    switch (c) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '/':
      case '\\':
      case '|':
      case '?':
      case '*': return false;
      default: break;
    }
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  std::string stem(name.substr(0, name.find('.')));
  stem = util::toUpper(util::trimSpace(stem));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return false;
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9')
    return false;
  return true;
}

}  // namespace files
