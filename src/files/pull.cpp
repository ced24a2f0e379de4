/*
 * Fetches a file from a peer in a detached thread while clients poll its progress by id. The pull
 * route checks the request, locks the destination, enters a job in the table and hands the
 * folder's descriptor to runPull. That calls attempt up to kPullAttempts times; each one streams
 * into a ".part" file, continuing from the bytes already there, and renames it once the body is
 * complete. The thread and the status route share only the job table, guarded by gPullMu. The job
 * must be in the table before its thread starts, since updates for an unknown id are dropped.
 */
#include "files/pull.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "files/body_json.hpp"
#include "files/handlers.hpp"
#include "files/open_beneath.hpp"
#include "files/path_locks.hpp"
#include "files/request_auth.hpp"
#include "files/roots.hpp"
#include "files/upload_name.hpp"
#include "net/http_client.hpp"
#include "net/reply.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/rand_token.hpp"
#include "util/strings.hpp"
#include "util/thread_guard.hpp"

namespace files {

namespace {

using Clock = std::chrono::steady_clock;

// One row of the table. Status starts as "running" and changes once, to "done" or "error"; `done`
// has a meaning only after that, when the sweep in handleFilesPullWith measures the row's age from
// it.
struct pullJob {
  std::string ID, Status = "running", Dst, Error;
  int64_t Written = 0, Total = 0;
  Clock::time_point done{};
};

std::mutex gPullMu;  // the pull lock: the table, the jobs' progress
std::map<std::string, pullJob> gJobs;

json toJSON(const pullJob& j) {
  json o{{"id", j.ID}, {"status", j.Status}, {"written", j.Written}, {"total", j.Total}, {"dst", j.Dst}};
  if (!j.Error.empty()) o["error"] = j.Error;
  return o;
}

// Runs `f` with gPullMu held, so `f` must not call update, finish or failJob: the mutex is not
// recursive. An id no longer in the table is ignored, which lets a job outlive its row.
void update(const std::string& id, const std::function<void(pullJob&)>& f) {
  std::lock_guard lk(gPullMu);
  auto it = gJobs.find(id);
  if (it != gJobs.end()) f(it->second);
}

void finish(const std::string& id, int64_t written, int64_t total) {
  update(id, [&](pullJob& j) {
    j.Status = "done";
    j.Written = written;
    j.Total = total;
    j.done = Clock::now();
  });
}

void failJob(const std::string& id, const std::string& err) {
  update(id, [&](pullJob& j) {
    j.Status = "error";
    // Never left empty, because toJSON omits an empty error.
    j.Error = err.empty() ? "pull failed" : err;
    j.done = Clock::now();
  });
}

// Go's url.QueryEscape: unreserved bytes kept, a space as "+", the rest %XX.
std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // The high four bits pick the first digit and the low four the second: '/' is 0x2F, so 2 and
      // 15 give "%2F".
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// "http(s)://host[:port]" of a peer's base URL; "" when it is not one.
std::string peerBase(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  std::string_view scheme = url.substr(0, sep);
  if (scheme != "http" && scheme != "https") return "";
  std::string_view rest = url.substr(sep + 3);
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  if (auth.empty() || auth.front() == ':') return "";
  // Spaces, control characters and delimiters are refused, as the result is pasted into the
  // request URL.
  for (unsigned char c : auth)
    if (c <= 0x20 || c == 0x7f || c == '\\' || c == '"' || c == '<' || c == '>') return "";
  return std::string(scheme) + "://" + std::string(auth);
}

// The file of a pull in progress, beside its destination. Only this file is
// ever resumed or appended to, and only by the attempts of the job that
// made it; the destination appears by rename once the whole body has
// arrived. A job that ends without the file removes its part.
struct PartFile {
  int dirFd = -1;
  std::string name, partName;
  int64_t maxBytes = 0;  // the largest file a pull may bring
};

void removePart(const PartFile& p) { ::unlinkat(p.dirFd, p.partName.c_str(), 0); }

std::string tooLarge(int64_t max) { return "source exceeds the file size limit (" + std::to_string(max) + " bytes)"; }

// Where the next attempt resumes. A part that is missing or not a regular file counts as 0, which
// requests the whole source.
int64_t partSize(const PartFile& p) {
  struct stat st {};
  if (::fstatat(p.dirFd, p.partName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return S_ISREG(st.st_mode) ? st.st_size : 0;
}

// Retry uses up one of the job's attempts and keeps whatever part is on disk; Fatal ends the job
// at once, for failures that end it without another try.
enum class Attempt { Done, Retry, Fatal };

struct AttemptResult {
  Attempt kind = Attempt::Retry;
  std::string error;
};

// A write may take fewer bytes than offered, so it goes on from where the last one ended; a signal
// before any byte was written just repeats the call.
bool writeAllPulled(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// One request to the source. `start` comes from the part's size on disk, not from the previous
// attempt's counters, so bytes written before a failure are kept.
AttemptResult attempt(const std::string& id, const PartFile& part, const std::string& url, const PullTiming& t) {
  int64_t start = partSize(part);
  net::ClientRequest req;
  req.url = url;
  req.timeout = t.attempt;
  // With 1000 bytes in the part this asks for "bytes=1000-", the 1001st byte onwards.
  if (start > 0) req.headers.set("Range", "bytes=" + std::to_string(start) + "-");
  int fd = -1;
  AttemptResult out;
  int64_t copied = 0, declared = -1;
  // Set whenever a callback ends the stream itself, with the reason already in `out`.
  bool stopped = false;
  auto onHead = [&](const net::StreamHead& h) {
    if (h.status == 416) {
      // The part holds at least what the source has: it cannot be
      // trusted as a prefix, so start over.
      ::unlinkat(part.dirFd, part.partName.c_str(), 0);
      out = {Attempt::Retry, "source: range not satisfiable; starting over"};
      stopped = true;
      return false;
    }
    if (h.status == 206) {
      std::string cr = h.headers.get("Content-Range");
      // The body is written at `start`; a range beginning anywhere else would leave the part with
      // misplaced bytes.
      if (!cr.starts_with("bytes " + std::to_string(start) + "-")) {
        ::unlinkat(part.dirFd, part.partName.c_str(), 0);
        out = {Attempt::Retry, "source: unexpected range " + cr};
        stopped = true;
        return false;
      }
    } else if (h.status == 200) {
      // The source sent the whole file, even if a range was asked for. Zero makes the open below
      // truncate the part, so nothing is appended to old bytes.
      start = 0;
    } else {
      out = {Attempt::Fatal, "source: http " + std::to_string(h.status)};
      stopped = true;
      return false;
    }
    declared = h.contentLength;
    // `declared` counts only this response's body: resuming at 1000 with 500 declared means a file
    // of 1500. -1 stands for no declared length.
    if (declared >= 0 && start + declared > part.maxBytes) {
      out = {Attempt::Fatal, tooLarge(part.maxBytes)};
      stopped = true;
      return false;
    }
    // O_TRUNC is only for a start from zero, as it would erase the bytes being resumed. O_NOFOLLOW
    // makes the open fail if the part's name is a link.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (start == 0 ? O_TRUNC : 0);
    fd = ::openat(part.dirFd, part.partName.c_str(), flags, 0644);
    if (fd < 0 || (start > 0 && ::lseek(fd, start, SEEK_SET) < 0)) {
      out = {Attempt::Fatal, std::string("open ") + part.partName + ": " + std::strerror(errno)};
      stopped = true;
      return false;
    }
    update(id, [&](pullJob& j) {
      j.Written = start;
      j.Total = declared >= 0 ? start + declared : 0;
    });
    return true;
  };
  auto onData = [&](std::string_view data) {
    // A source that declared no length (or lied about it) is cut off at the
    // limit all the same.
    if (start + copied + static_cast<int64_t>(data.size()) > part.maxBytes) {
      out = {Attempt::Fatal, tooLarge(part.maxBytes)};
      stopped = true;
      return false;
    }
    if (!writeAllPulled(fd, data.data(), data.size())) {
      out = {Attempt::Retry, std::string("write ") + part.partName + ": " + std::strerror(errno)};
      stopped = true;
      return false;
    }
    copied += static_cast<int64_t>(data.size());
    update(id, [&](pullJob& j) {
      j.Written = start + copied;
      j.Total = declared >= 0 ? start + declared : 0;
    });
    return true;
  };
  auto st = net::httpStream(req, t.idle, onHead, onData);
  bool closed = fd < 0 || ::close(fd) == 0;
  // Tested first, since `out` names the real cause, whatever the client reports for a stream cut
  // short by a callback.
  if (stopped) return out;
  if (!st) return {Attempt::Retry, st.error()};
  if (!closed) return {Attempt::Retry, std::string("close: ") + std::strerror(errno)};
  if (fd < 0) return {Attempt::Retry, "pull failed"};
  // The whole body is here: the part becomes the destination, never over a
  // file that appeared there meanwhile.
  if (::renameat2(part.dirFd, part.partName.c_str(), part.dirFd, part.name.c_str(), RENAME_NOREPLACE) != 0)
    return {Attempt::Fatal, std::string("rename: ") + std::strerror(errno)};
  int64_t size = start + copied;
  finish(id, size, declared >= 0 ? start + declared : size);
  return {Attempt::Done, ""};
}

// Owns `dirFd` and a share of `lock` until it returns, so no other pull can take the destination
// while attempts or pauses go on.
void runPull(const std::string& id, std::shared_ptr<PathLock> lock, int dirFd, std::string name, std::string url,
             PullTiming t) {
  FdCloser dc(dirFd);
  PartFile part{dirFd, name, name + ".part", maxFileBytes()};
  // A part left by an earlier job (one the process did not live to finish)
  // may belong to another source: this job starts from nothing.
  removePart(part);
  std::string last;
  try {
    for (int i = 0; i < kPullAttempts; ++i) {
      // With the default unit of 2 s the pauses are 2, 4, 6 and 8 s, 20 s in all across five
      // attempts. None precedes the first or follows the last.
      if (i > 0) std::this_thread::sleep_for(t.pauseUnit * i);
      AttemptResult r = attempt(id, part, url, t);
      if (r.kind == Attempt::Done) return;
      if (r.kind == Attempt::Fatal) {
        last = r.error;
        break;
      }
      last = r.error;
    }
  } catch (const std::exception& e) { last = e.what(); }
  // Reached when attempts run out, one is fatal or something throws. The part goes first, so a
  // client that sees "error" no longer finds it.
  removePart(part);
  failJob(id, last);
}

}  // namespace

void handleFilesPull(net::ResponseWriter& w, net::Request& r) { handleFilesPullWith(w, r, PullTiming{}); }

void handleFilesPullWith(net::ResponseWriter& w, net::Request& r, const PullTiming& timing) {
  if (!net::requireMethod(w, r, "POST")) return;
  auto body = readBodyObject(r, 8192);
  std::optional<std::string> url, grant, src, dst, name;
  if (body) {
    url = textMember(*body, "url");
    grant = textMember(*body, "grant");
    src = textMember(*body, "src");
    dst = textMember(*body, "dst");
    name = textMember(*body, "name");
  }
  if (!url || !grant || !src || !dst || !name) return net::httpError(w, "bad json", 400);
  std::string base = peerBase(util::trimSpace(*url));
  if (base.empty()) return net::httpError(w, "bad url", 400);
  if (grant->empty() || util::trimSpace(*src).empty()) return net::httpError(w, "grant+src required", 400);
  if (hasNul(*src) || hasNul(*dst) || hasNul(*name)) return net::httpError(w, kNulPathError, 400);
  std::string target(util::trimSpace(*dst));
  if (target.empty()) {
    std::string inbox = fileInboxDir();
    if (inbox.empty()) return net::httpError(w, "no inbox dir", 500);
    // Backslashes count as separators too, so a source "C:\docs\a.txt" is stored under a name made
    // from "a.txt".
    std::string from = name->empty() ? util::baseName(util::replaceAll(*src, "\\", "/")) : *name;
    try {
      target = util::joinPath(inbox, files::sanitizeUpload(from));
    } catch (const std::exception&) { return net::httpError(w, "entropy unavailable", 500); }
  }
  Resolved res = filesResolveStatus(target, false, true, requestCaller(r));
  if (res.status != 0) return net::httpError(w, "dst not allowed (outside permitted roots)", 403);
  // An existing file is never appended to or overwritten by a pull.
  struct stat st {};
  // lstat also finds a link whose target is missing, so such a name counts as taken.
  if (::lstat(res.path.c_str(), &st) == 0) return net::httpError(w, "destination exists", 409);
  // Shared because the thread receives a copy: the path is freed when the last holder lets go, or
  // on return if no job starts.
  auto lock = std::make_shared<PathLock>(res.path);
  if (!lock->held()) return net::httpError(w, "destination busy", 409);
  // Later calls work relative to this descriptor, so renaming or replacing the folder's path does
  // not redirect the job.
  Opened dir = openBeneath(allowedFileWriteRoots(), util::dirName(res.path), O_PATH | O_DIRECTORY);
  if (dir.fd < 0) {
    if (dir.escaped()) return net::httpError(w, "dst not allowed (outside permitted roots)", 403);
    return net::httpError(w, std::string("open: ") + std::strerror(dir.err), 500);
  }
  FdCloser dirCloser(dir.fd);
  std::string id;
  {
    // Sweeping, counting and inserting happen under one lock, so two requests cannot both take the
    // last of the 32 places.
    std::lock_guard lk(gPullMu);
    int running = 0;
    auto now = Clock::now();
    for (auto it = gJobs.begin(); it != gJobs.end();) {
      if (it->second.Status == "running") {
        ++running;
        ++it;
      } else if (now - it->second.done > timing.keepFinished) {
        it = gJobs.erase(it);
      } else {
        ++it;
      }
    }
    if (running >= kPullMaxRunning) return net::httpError(w, "too many pulls", 429);
    id = "pl_" + util::randToken(12);
    // "pl_" alone is 3 characters, which means the random source gave nothing.
    if (id.size() <= 3) return net::httpError(w, "entropy unavailable", 500);
    pullJob j;
    j.ID = id;
    j.Dst = res.path;
    gJobs[id] = j;
  }
  // Escaping keeps a '&' or '=' in the path or grant from being read as another parameter.
  std::string source = base + "/api/files/get?path=" + queryEscape(*src) + "&grant=" + queryEscape(*grant);
  int dirFd = dir.fd;
  // Disarms the closer; otherwise returning from here would close the descriptor under the running
  // thread.
  dirCloser.fd = -1;  // the job owns it now
  try {
    std::thread(util::guarded("files pull", runPull), id, lock, dirFd, util::baseName(res.path), source, timing)
        .detach();
  } catch (const std::exception& e) {
    ::close(dirFd);
    // No thread exists to end the job, so it is marked here; left as "running" it would hold a
    // place for good.
    failJob(id, e.what());
    return net::httpError(w, "could not start pull", 500);
  }
  net::writeJSON(w, json{{"id", id}, {"dst", res.path}});
}

void handleFilesPullStatus(net::ResponseWriter& w, net::Request& r) {
  std::string id(util::trimSpace(r.query("id")));
  json out;
  {
    std::lock_guard lk(gPullMu);
    auto it = gJobs.find(id);
    if (it == gJobs.end()) return net::httpError(w, "unknown job", 404);
    // Copied under the lock and sent after it, so a slow client does not hold up running jobs.
    out = toJSON(it->second);
  }
  net::writeJSON(w, out);
}

void resetPullsForTest() {
  std::lock_guard lk(gPullMu);
  gJobs.clear();
}

}  // namespace files
