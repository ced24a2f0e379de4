/*
 * Works out where state is kept and keeps it private to its owner. The base folder is chosen from
 * the environment, then the executable's folder, then a relative name, with cleanPath normalising
 * the joined candidates. The permission helpers act on the file system, while cleanPath and
 * portableBase work on text alone and do not resolve symbolic links.
 */
#include "util/statepaths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "util/channel.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace util {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." cancels the element before it, but not an earlier ".." that was kept. With nothing
      // left to cancel it stays in a relative path and vanishes at the root: "a/../../b" gives
      // "../b", and "/../b" gives "/b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(el);
      }
      continue;
    }
    out.push_back(el);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) s += '/';
    s += out[k];
  }
  // Elements that cancel out entirely, as in "a/..", leave nothing, which means the current
  // folder.
  if (s.empty()) return ".";
  return s;
}

std::string homeDir() { return env::get("HOME"); }

Status ensurePrivateDir(const std::string& dir) {
  if (auto s = ensureDir(dir, 0700); !s) return s;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return fail("stat " + dir + ": " + std::strerror(errno));
  // Masking keeps the owner's bits as they are, so 0755 becomes 0700 and 0550 becomes 0500.
  if ((st.st_mode & 0077) != 0 && st.st_uid == ::geteuid() && ::chmod(dir.c_str(), st.st_mode & 0700) != 0)
    return fail("chmod " + dir + ": " + std::strerror(errno));
  return {};
}

void tightenFileModes(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  // Once fdopendir succeeds the stream owns dfd and closedir closes it; only on failure must it be
  // closed by hand.
  if (!d) {
    ::close(dfd);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Links were not followed by fstatat, so they fail the regular-file test and are skipped along
    // with subfolders.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) == 0) continue;
    // Opened without following links and changed through the descriptor:
    // a name swapped meanwhile changes nothing else.
    int fd = ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat now;
    // The inode must match the one whose owner was checked above, and the new mode is computed
    // from this second stat, not the earlier one.
    if (::fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_ino == st.st_ino)
      (void)::fchmod(fd, now.st_mode & 0700);
    ::close(fd);
  }
  ::closedir(d);
}

std::string baseStateDir() {
  const bool dev = isDevChannel();
  const char* name = dev ? "tarvik-dev" : "tarvik";
  if (std::string x = env::get("XDG_STATE_HOME"); !x.empty()) return cleanPath(joinPath(x, name));
  if (std::string h = homeDir(); !h.empty()) return cleanPath(joinPath(h, std::string(".local/state/") + name));
  // Beside the executable, then the working folder. Both differ by channel:
  // two channels sharing one state folder is what the channel guard exists
  // to prevent.
  const char* local = dev ? "tarvik-dev-state" : "tarvik-state";
  if (std::string exe = executablePath(); !exe.empty()) return cleanPath(joinPath(dirName(exe), local));
  return local;
}

std::string portableBase(std::string_view path) {
  // Both separator styles become "/" first, so "C:\a\b\" turns into "C:/a/b/", loses its trailing
  // slash and yields "b".
  std::string p = replaceAll(trimSpace(path), "\\", "/");
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) return "";
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace util
