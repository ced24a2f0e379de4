#include "util/path_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace util {

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

PathWatch::~PathWatch() { disarm(); }

void PathWatch::disarm() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  watches_.clear();
}

// Watches `dir` for its entry `name` ("" for every entry), or, while it is
// missing, its nearest existing ancestor for the part that leads to it.
bool PathWatch::watchFolder(const std::string& dir, std::string name, size_t of) {
  std::string at = dir, next;
  bool ancestor = false;
  for (;;) {
    const int wd = ::inotify_add_watch(fd_, at.c_str(), kMask | IN_ONLYDIR);
    if (wd >= 0) {
      watches_.push_back({wd, ancestor ? next : std::move(name), of, ancestor});
      return true;
    }
    if ((errno != ENOENT && errno != ENOTDIR) || at == "/" || at == ".") return false;
    next = nameOf(at);
    at = parentOf(at);
    ancestor = true;
  }
}

bool PathWatch::arm() {
  disarm();
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return false;
  for (size_t i = 0; i < paths_.size(); ++i) {
    const WatchedPath& p = paths_[i];
    if (p.folder) {
      if (!watchFolder(p.path, "", i)) return false;
      continue;
    }
    if (!watchFolder(parentOf(p.path), nameOf(p.path), i)) return false;
    // The file itself too: a link's target written in place is no event
    // of the link's folder.
    if (const int wd = ::inotify_add_watch(fd_, p.path.c_str(), kMask); wd >= 0) watches_.push_back({wd, "", i, false});
    else if (errno != ENOENT && errno != ENOTDIR) return false;
  }
  return true;
}

bool PathWatch::matters(const Watch& w, std::string_view name) const {
  if (w.ancestor) return name == w.name;
  const WatchedPath& p = paths_[w.of];
  if (!p.folder) return name == w.name;
  return !name.empty() && name.size() >= p.prefix.size() + p.suffix.size() && name.starts_with(p.prefix) &&
         name.ends_with(p.suffix);
}

bool PathWatch::changed(const std::vector<WatchedPath>& paths) {
  std::lock_guard lk(mu_);
  if (!armed_ || paths != paths_) {
    paths_ = paths;
    armed_ = arm();
    return true;
  }
  bool any = false, rearm = false;
  alignas(struct inotify_event) char buf[16 << 10];
  for (;;) {
    const ssize_t got = ::read(fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Nothing more to read; any other failure loses track.
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) any = rearm = true;
      break;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
      at += (ssize_t)(sizeof(struct inotify_event) + e->len);
      if (e->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        any = rearm = true;
        continue;
      }
      const std::string_view name = e->len ? std::string_view(e->name) : std::string_view();
      for (const Watch& w : watches_) {
        if (w.wd != e->wd || !matters(w, name)) continue;
        any = true;
        // A missing part appeared, or a file may now be another one (a
        // rename over it): the watches follow what the paths name now.
        if (w.ancestor || !paths_[w.of].folder) rearm = true;
      }
    }
  }
  if (rearm) armed_ = arm();
  return any || !armed_;
}

}  // namespace util
