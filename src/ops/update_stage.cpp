/*
 * Places verified updates under the state directory and records which one should be activated
 * next. Staging copies from the held descriptor and bytes into a private temporary directory,
 * verifies that copy again, renames it to its version name and then writes the request. Rollback
 * skips the copying: it verifies a version already staged and writes the same kind of request. The
 * order matters, because a request is written only once the version it names is in place.
 */
#include "ops/update_stage.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "ops/update_manifest.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/timefmt.hpp"

namespace ops {
namespace {

std::string stageErr(const char* op, const std::string& path, int e) {
  return std::string(op) + " " + path + ": " + std::strerror(e);
}

util::Status writeAll(int fd, std::string_view data, const std::string& path) {
  // A write may take only part of the data: if 4096 of 10000 bytes go out, the next round offers
  // the remaining 5904.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::fail(stageErr("write", path, errno));
    data.remove_prefix((size_t)n);
  }
  return {};
}

// Falls back to the path as given when it can't be resolved.
std::string absolute(const std::string& p) {
  std::error_code ec;
  auto a = std::filesystem::absolute(p, ec);
  return ec ? p : a.lexically_normal().string();
}

// A new file holding `data` with exactly `mode`, flushed; removed again on
// any failure.
util::Status writeNew(const std::string& path, std::string_view data, mode_t mode) {
  // O_EXCL refuses an existing name, and this early return leaves that file alone; the unlink
  // below applies only to a file created here.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return util::fail(stageErr("open", path, errno));
  util::Status s;
  // The mode given to open is reduced by the umask, so it is set again explicitly.
  if (::fchmod(fd, mode) != 0) s = util::fail(stageErr("chmod", path, errno));
  if (s) s = writeAll(fd, data, path);
  if (s && ::fsync(fd) != 0) s = util::fail(stageErr("sync", path, errno));
  // The close runs whatever happened before, but its error is recorded only when no earlier one
  // exists, so the first cause is reported.
  if (::close(fd) != 0 && s) s = util::fail(stageErr("close", path, errno));
  if (!s) ::unlink(path.c_str());
  return s;
}

void removeTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

ordered_json updateRequest::toJSON() const {
  ordered_json j = ordered_json::object();
  j["schema"] = schema;
  j["action"] = action;
  j["version"] = version;
  j["manifest_path"] = manifest_path;
  j["requested_at"] = requested_at;
  j["state"] = state;
  return j;
}

std::string updateVersionsDir(const std::string& base) { return util::joinPath(base, "updates/versions"); }
std::string updateRequestPath(const std::string& base) { return util::joinPath(base, "updates/next.json"); }

// Reads by position, so it works on a descriptor already read to its end by hashing and leaves its
// offset alone. The source stays open and owned by the caller; the destination must not exist and
// is removed if the copy fails.
util::Status copyFdExclusive(int in, const std::string& srcName, int64_t size, const std::string& dst, mode_t mode) {
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) return util::fail(stageErr("open", dst, errno));
  // Closes the output, so it may be used only until the final close is attempted.
  auto fail = [&](std::string msg) -> util::Status {
    ::close(out);
    ::unlink(dst.c_str());
    return util::fail(std::move(msg));
  };
  // The umask must not loosen or tighten what the caller asked for.
  if (::fchmod(out, mode) != 0) return fail(stageErr("chmod", dst, errno));
  std::string buf(1 << 20, '\0');
  int64_t off = 0;
  // Exactly `size` bytes and not one more: a source that shrank or grew
  // since it was checked is refused, never copied on without end.
  for (;;) {
    // Asks for one byte beyond what is expected, to notice growth. With size 10 the first request
    // is for 11 bytes; after 10 arrive, the next is for 1 and must return nothing. If a byte does
    // come back, 11 exceeds 10 and the copy is refused.
    size_t want = (size_t)std::min<int64_t>((int64_t)buf.size(), size - off + 1);
    ssize_t n = ::pread(in, buf.data(), want, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(stageErr("read", srcName, errno));
    if (n == 0) break;
    if (off + n > size) return fail(srcName + " changed while it was copied");
    if (auto s = writeAll(out, std::string_view(buf.data(), (size_t)n), dst); !s) return fail(s.error());
    off += n;
  }
  // Reached at end of file, so a difference here means the source came up short.
  if (off != size) return fail(srcName + " changed while it was copied");
  if (::fsync(out) != 0) return fail(stageErr("sync", dst, errno));
  // Handled apart from the helper, which would close the descriptor a second time.
  if (::close(out) != 0) {
    int e = errno;
    ::unlink(dst.c_str());
    return util::fail(stageErr("close", dst, e));
  }
  return {};
}

util::Status copyExclusive(const std::string& src, const std::string& dst, mode_t mode) {
  // Never through a link, never a pipe or a device: a name swapped for one
  // would hang the copy or fill the disk.
  int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return util::fail(stageErr("open", src, errno));
  struct stat st {};
  // Checked on the descriptor, so it describes the file that was opened. Its size then becomes the
  // exact length the copy must have.
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return util::fail(src + ": not a regular file");
  }
  auto s = copyFdExclusive(in, src, st.st_size, dst, mode);
  ::close(in);
  return s;
}

// Replaces any earlier request, so just the latest one is pending. The text goes to a temporary
// file that is flushed and then renamed over the name, and a reader therefore sees either the old
// request or the new one whole.
util::Status writeUpdateRequest(const std::string& path, const updateRequest& req) {
  std::string dir = util::dirName(path);
  if (auto s = util::ensureDir(dir, 0700); !s) return s;
  // Invalid UTF-8, possible in a path, is replaced in the output instead of making dump throw.
  std::string text = req.toJSON().dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
  // Kept in the destination's directory because a rename can't cross file systems.
  std::string tmpl = util::joinPath(dir, "next-XXXXXX.tmp");
  // The 4 is the length of ".tmp", the suffix after the six characters that mkostemps fills in. It
  // edits the string in place, so tmpl then holds the real name.
  int fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
  if (fd < 0) return util::fail(stageErr("create", tmpl, errno));
  auto fail = [&](std::string msg) -> util::Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    return util::fail(std::move(msg));
  };
  if (::fchmod(fd, 0600) != 0) return fail(stageErr("chmod", tmpl, errno));
  if (auto s = writeAll(fd, text, tmpl); !s) return fail(s.error());
  if (::fsync(fd) != 0) return fail(stageErr("sync", tmpl, errno));
  int c = ::close(fd);
  // Marks the descriptor as closed, so the helper only unlinks from here on.
  fd = -1;
  if (c != 0) return fail(stageErr("close", tmpl, errno));
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(stageErr("rename", path, errno));
  return {};
}

util::Result<updateRequest> stageSignedUpdate(const std::string& manifestPath, std::string_view pinnedKey,
                                              std::string_view channel, const std::string& baseStateDir,
                                              const std::function<void()>& afterVerify) {
  // What is staged is what was verified: the artifact from the descriptor
  // that was checked, the manifest from the bytes that were read. The names
  // are not opened again, so a swap after the check changes nothing.
  auto held = verifySignedUpdateHeld(manifestPath, pinnedKey, channel);
  if (!held) return util::fail(held.error());
  const verifiedUpdate* v = &held->verified;
  // An optional hook that runs between verification and copying, the moment at which a swap of the
  // source names would matter.
  if (afterVerify) afterVerify();
  std::string versions = absolute(updateVersionsDir(baseStateDir));
  if (auto s = util::ensureDir(versions, 0700); !s) return util::fail(s.error());
  // Created inside the versions directory so the final rename stays on one file system; mkdtemp
  // gives it mode 0700.
  std::string stage = util::joinPath(versions, ".stage-XXXXXX");
  if (!::mkdtemp(stage.data())) return util::fail(stageErr("mkdir", stage, errno));
  auto fail = [&](std::string msg) -> util::Result<updateRequest> {
    removeTree(stage);
    return util::fail(std::move(msg));
  };
  // Owner-executable. The copy keeps the artifact's signed name, since verification looks for that
  // name beside the manifest.
  if (auto s = copyFdExclusive(held->artifactFd, v->artifact_path, v->manifest.size,
                               util::joinPath(stage, v->manifest.artifact), 0700);
      !s)
    return fail(s.error());
  std::string stagedManifest = util::joinPath(stage, "manifest.json");
  // An artifact itself named manifest.json fails here, as the file must be new.
  if (auto s = writeNew(stagedManifest, held->manifestBytes, 0600); !s) return fail(s.error());
  // Reads the copy back through the full check, so an error in copying is found before the version
  // gets its final name.
  auto again = verifySignedUpdate(stagedManifest, pinnedKey, channel);
  if (!again) return fail("staged copy failed verification: " + again.error());
  std::string target = util::joinPath(versions, again->manifest.version);
  struct stat st;
  // Gives an early answer for a version already present; the rename below still decides if one
  // appears after this check.
  if (::lstat(target.c_str(), &st) == 0) return fail("version is already staged");
  if (errno != ENOENT) return fail(stageErr("lstat", target, errno));
  // No replace: a version staged meanwhile by another process stays.
  if (::renameat2(AT_FDCWD, stage.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST || errno == ENOTEMPTY) return fail("version is already staged");
    return fail(stageErr("rename", target, errno));
  }
  updateRequest req;
  req.action = "activate";
  req.version = again->manifest.version;
  // Built from the target, because the paths in the second verification point into the temporary
  // directory, whose name is gone after the rename.
  req.manifest_path = util::joinPath(target, "manifest.json");
  req.requested_at = util::rfc3339(util::now());
  // The stage directory has become the target by now, so a failure here returns directly and
  // leaves the staged version in place.
  if (auto s = writeUpdateRequest(updateRequestPath(absolute(baseStateDir)), req); !s) return util::fail(s.error());
  return req;
}

util::Result<updateRequest> requestSignedRollback(const std::string& version, std::string_view pinnedKey,
                                                  std::string_view channel, const std::string& baseStateDir) {
  // Must come before the path is built, since the version is a caller's text used as a directory
  // name: "../x" is refused here.
  if (!validUpdateVersion(version)) return util::fail("invalid version");
  std::string manifest =
      util::joinPath(util::joinPath(absolute(updateVersionsDir(baseStateDir)), version), "manifest.json");
  // A staged version gets no credit for having passed earlier. Its signature, channel, size and
  // digest are checked again, so a version signed with a key other than the given one can't be
  // requested.
  auto v = verifySignedUpdate(manifest, pinnedKey, channel);
  if (!v) return util::fail("staged rollback target failed verification: " + v.error());
  updateRequest req;
  req.action = "rollback";
  req.version = v->manifest.version;
  req.manifest_path = v->manifest_path;
  req.requested_at = util::rfc3339(util::now());
  if (auto s = writeUpdateRequest(updateRequestPath(absolute(baseStateDir)), req); !s) return util::fail(s.error());
  return req;
}

}  // namespace ops
