/*
 * Lists a folder through a second descriptor opened on it, so closing the stream leaves the
 * caller's descriptor and its read position untouched.
 */
#include "files/dir_entries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace files {

util::Result<std::vector<std::string>> readDirNames(int dirFd) {
  // fdopendir takes the descriptor over; give it a copy of its own.
  int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return util::fail(std::string("open: ") + std::strerror(errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return util::fail(std::string("readdir: ") + std::strerror(e));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return util::fail(std::string("readdir: ") + std::strerror(err));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace files
