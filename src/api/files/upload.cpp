#include "api/files/upload.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "identity/devices.hpp"
#include "net/multipart.hpp"
#include "net/reply.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace api {
namespace {

constexpr size_t kUploadBodyCap = 128u << 20;
constexpr size_t kUploadMemory = 32u << 20;

// A failure on the server's side: the detail (it names server paths) goes to
// the log, the client hears only what failed.
void storeFailed(net::ResponseWriter& w, const std::string& what, const std::string& detail) {
  util::logf("upload: %s: %s", what.c_str(), detail.c_str());
  net::httpError(w, what, 500);
}

// Removes the temporary file unless it was renamed into place.
class TempUpload {
 public:
  explicit TempUpload(const std::string& dir) : path_(util::joinPath(dir, ".upload-XXXXXX")) {
    // mkostemp: O_CREAT|O_EXCL, mode 0600, a name nobody else holds.
    fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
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

void storeUpload(net::ResponseWriter& w, net::Request& r) {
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
  if (auto st = util::ensureDir(dir, 0755); !st) return storeFailed(w, "cannot create the uploads folder", st.error());
  std::string name;
  try {
    name = sanitizeUpload(part->fileName);
  } catch (const std::exception& e) { return storeFailed(w, "cannot name the upload", e.what()); }
  std::string path = util::joinPath(dir, name);
  // The content goes to a private temporary file first and takes its name
  // only once it is complete: an upload that fails half-way leaves no
  // partial file, and no file or link already at the name is written
  // through (the rename replaces the name itself).
  TempUpload tmp(dir);
  if (!tmp.ok()) return storeFailed(w, std::string("cannot create the file: ") + std::strerror(tmp.error()), path);
  bool copied = static_cast<bool>(part->copyTo(tmp.fd()));
  bool closed = tmp.closeFile();
  if (!copied || !closed) {
    net::httpError(w, "write failed", 500);
    return;
  }
  if (::rename(tmp.path().c_str(), path.c_str()) != 0)
    return storeFailed(w, std::string("cannot store the file: ") + std::strerror(errno), path);
  tmp.committed();
  net::writeJSON(w, json{{"path", path}, {"name", name}, {"size", part->size}});
}

}  // namespace

void handleUpload(net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "POST")) return;
  if (auto st = net::checkMultipartType(r); !st) return net::httpError(w, st.error(), 400);
  // The form is parsed once it is in: no worker waits while it arrives.
  net::whenBodyArrives(w, r, kUploadBodyCap, storeUpload);
}

}  // namespace api
