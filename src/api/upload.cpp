#include "api/upload.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "api/identity.hpp"
#include "net/multipart.hpp"
#include "net/reply.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace api {
namespace {

constexpr size_t kUploadBodyCap = 128u << 20;
constexpr size_t kUploadMemory = 32u << 20;

// Removes the temporary file unless it was renamed into place.
class TempUpload {
 public:
  explicit TempUpload(const std::string& dir) : path_(util::joinPath(dir, ".upload-XXXXXX")) {
    // mkstemp: O_CREAT|O_EXCL, mode 0600, a name nobody else holds.
    fd_ = ::mkstemp(path_.data());
    if (fd_ < 0) err_ = errno;
  }
  ~TempUpload() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && err_ == 0) ::unlink(path_.c_str());
  }
  bool ok() const { return fd_ >= 0; }
  int error() const { return err_; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Flushes and closes; false on a failed write-back.
  bool closeFile() {
    bool good = ::fsync(fd_) == 0;
    good = (::close(fd_) == 0) && good;
    fd_ = -1;
    return good;
  }
  void committed() { committed_ = true; }

 private:
  std::string path_;
  int fd_ = -1;
  int err_ = 0;
  bool committed_ = false;
};

}  // namespace

void handleUpload(net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "POST")) return;
  auto form = net::parseMultipartForm(r, kUploadBodyCap, kUploadMemory);
  if (!form) {
    net::httpError(w, form.error(), 400);
    return;
  }
  const net::FormFile* part = form->file("file");
  if (!part) {
    net::httpError(w, "http: no such file", 400);
    return;
  }
  std::string dir = uploadsDir();
  if (auto st = util::ensureDir(dir, 0755); !st) {
    net::httpError(w, st.error(), 500);
    return;
  }
  std::string name;
  try {
    name = sanitizeUpload(part->fileName);
  } catch (const std::exception& e) {
    net::httpError(w, e.what(), 500);
    return;
  }
  std::string path = util::joinPath(dir, name);
  // The content goes to a private temporary file first and takes its name
  // only once it is complete: an upload that fails half-way leaves no
  // partial file, and no file or link already at the name is written
  // through (the rename replaces the name itself).
  TempUpload tmp(dir);
  if (!tmp.ok()) {
    net::httpError(w, "open " + path + ": " + std::strerror(tmp.error()), 500);
    return;
  }
  bool copied = static_cast<bool>(part->copyTo(tmp.fd()));
  bool closed = tmp.closeFile();
  if (!copied || !closed) {
    net::httpError(w, "write failed", 500);
    return;
  }
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) {
    net::httpError(w, "rename " + path + ": " + std::strerror(errno), 500);
    return;
  }
  tmp.committed();
  net::writeJSON(w, json{{"path", path}, {"name", name}, {"size", part->size}});
}

}  // namespace api
