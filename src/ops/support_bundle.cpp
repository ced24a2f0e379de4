/*
 * Packs the status, the provider report and the ends of the log files into a new zip archive,
 * passing the content of each entry through redaction first. runLogsCLI checks the arguments;
 * createSupportBundle creates the file and feeds the entries to addEntry, which shares the byte
 * count, the file list and the first failure with it. supportLogCandidates chooses the logs and
 * readFileTail decides which of them may be read. A log that cannot be read is left out, whereas
 * an archive error deletes the whole bundle.
 */
#include "ops/support_bundle.hpp"

#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "diag/diagnostics.hpp"
#include "ops/cli_args.hpp"
#include "ops/providers.hpp"
#include "ops/status.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace ops {

namespace {

// The limit for one log, 1 MiB. Two folders with four names each plus five crash logs could give
// 13 MiB, so the bundle cap below can take effect.
constexpr size_t kLogTail = 1048576;
// Counts content before compression, so the zip itself is normally smaller.
constexpr size_t kBundleCap = 8388608;

// minizip writes through this: the file was created by us, exclusively, and
// is handed over as a stream instead of being opened again by name.
voidpf openExisting(voidpf opaque, const void*, int) { return ::fdopen(*static_cast<int*>(opaque), "wb"); }

// Normalizes by text alone, so "a/../b" becomes "b" without a look at the disk. err is touched
// only on failure; the caller has to start with it empty.
std::string absolute(const std::string& p, std::string& err) {
  std::error_code ec;
  auto a = std::filesystem::absolute(p, ec);
  if (ec) err = ec.message();
  return a.lexically_normal().string();
}

}  // namespace

// Checks the path, opens it, then checks the open descriptor and compares device and inode, so a
// file swapped between the two steps is refused.
util::Result<std::string> readFileTail(const std::string& path, size_t max) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return util::fail(path + ": " + std::strerror(errno));
  if (!S_ISREG(before.st_mode)) return util::fail("not a regular non-symlink file");
  // A second name of the same file may have been made in the log folder for
  // a file of the owner's that is no log at all.
  if (before.st_nlink > 1) return util::fail("a file with more than one name");
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place; O_NOFOLLOW
  // refuses a symlink put there.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return util::fail(path + ": " + std::strerror(errno));
  struct stat after {};
  if (::fstat(fd, &after) != 0 || !S_ISREG(after.st_mode) || after.st_nlink > 1 || after.st_dev != before.st_dev ||
      after.st_ino != before.st_ino) {
    ::close(fd);
    return util::fail("file changed while opening");
  }
  // A file of 3000000 bytes with a max of 1048576 is read from offset 1951424; a shorter one from
  // 0.
  off_t start = after.st_size > off_t(max) ? after.st_size - off_t(max) : 0;
  std::string out;
  out.resize(max);
  size_t got = 0;
  // pread may return less than asked, so it repeats until max bytes, the end of the file or an
  // error; what was read up to then is kept. A log that grows meanwhile cannot push the result
  // past max.
  while (got < max) {
    ssize_t n = ::pread(fd, out.data() + got, max - got, start + off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// The fixed log names come first and the crash logs after them, so when the bundle cap is reached
// it is the later candidates that tend to drop out.
std::vector<std::string> supportLogCandidates() {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& p) {
    std::string c = util::cleanPath(p);
    // The executable's folder and the state folder can be the same; comparing cleaned paths keeps
    // a log from being listed twice.
    if (seen.insert(c).second) out.push_back(c);
  };
  for (const std::string& dir : {util::executableDir(), util::baseStateDir()})
    for (const char* name : {"sessiond.log", "serve.log", "mesh.log", "connect.log"}) add(util::joinPath(dir, name));
  std::vector<std::string> crashes;
  std::error_code ec;
  // Errors go to ec instead of being thrown, so a missing diagnostics folder simply yields no
  // crash logs.
  for (auto it = std::filesystem::directory_iterator(diag::diagnosticsDir(), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("crash-") && name.size() >= 10 && name.ends_with(".log"))
      crashes.push_back(it->path().string());
  }
  // Directory order is unspecified, so the names are sorted before the last five are kept; of
  // seven files the first two by name are dropped.
  std::sort(crashes.begin(), crashes.end(),
            [](const std::string& a, const std::string& b) { return util::baseName(a) < util::baseName(b); });
  if (crashes.size() > 5) crashes.erase(crashes.begin(), crashes.end() - 5);
  for (const auto& c : crashes) add(c);
  return out;
}

util::Result<supportBundleResult> createSupportBundle(const std::string& outArg) {
  // The trimmed copy only decides whether a path was given. A given path is used as typed, spaces
  // included.
  std::string out(util::trimSpace(outArg));
  if (out.empty()) {
    std::time_t secs = std::time_t(util::unixSeconds(util::now()));
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    out = util::joinPath(util::joinPath(util::baseStateDir(), "diagnostics"),
                         std::string("tarvik-support-") + stamp + ".zip");
  } else {
    out = outArg;
  }
  std::string err;
  std::string path = absolute(out, err);
  if (!err.empty()) return util::fail(err);
  // A dot counts only after the last slash, so "/a.zip/out" has no extension and is refused. The
  // comparison ignores case and accepts "out.ZIP".
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash) ? "" : path.substr(dot);
  if (util::toLower(ext) != ".zip") return util::fail("support bundle output must end in .zip");
  if (auto st = util::ensureDir(util::dirName(path), 0700); !st) return util::fail(st.error());
  // O_EXCL makes an existing file an error instead of overwriting it, and mode 0600 leaves the
  // bundle readable by its owner only.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return util::fail(std::string("refusing to overwrite support bundle: ") + std::strerror(errno));

  zlib_filefunc64_def io;
  fill_fopen64_filefunc(&io);
  io.zopen64_file = openExisting;
  // openExisting takes the descriptor from here, so fd has to hold it when zipOpen2_64 runs.
  io.opaque = &fd;
  zipFile zf = zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &io);
  if (!zf) {
    ::close(fd);
    ::unlink(path.c_str());
    return util::fail("cannot start the zip archive");
  }

  supportBundleResult result;
  result.path = path;
  std::vector<std::string> secrets = redactionSecrets();
  std::string failure;
  // After the first failure this does nothing, so callers need not check between entries. Content
  // that would pass the cap is left out whole, and a later, smaller entry may still fit. The test
  // uses the size before redaction, the running total the size after it.
  auto addEntry = [&](const std::string& name, const std::string& content) {
    if (!failure.empty()) return;
    if (content.size() + size_t(result.bytes) > kBundleCap) return;
    std::string red = diag::redactDiagnostic(content, secrets);
    zip_fileinfo info{};
    std::time_t secs = std::time_t(util::unixSeconds(util::now()));
    std::tm tm{};
    localtime_r(&secs, &tm);
    info.tmz_date.tm_sec = unsigned(tm.tm_sec);
    info.tmz_date.tm_min = unsigned(tm.tm_min);
    info.tmz_date.tm_hour = unsigned(tm.tm_hour);
    info.tmz_date.tm_mday = unsigned(tm.tm_mday);
    info.tmz_date.tm_mon = unsigned(tm.tm_mon);
    // struct tm counts years from 1900, while the archive gets the full year; months start at 0 in
    // both.
    info.tmz_date.tm_year = unsigned(tm.tm_year + 1900);
    if (zipOpenNewFileInZip64(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                              Z_DEFAULT_COMPRESSION, red.size() >= 0xffffffffu) != ZIP_OK) {
      failure = "cannot add " + name;
      return;
    }
    // Empty content still makes an entry, just without a write.
    if (!red.empty() && zipWriteInFileInZip(zf, red.data(), unsigned(red.size())) != ZIP_OK)
      failure = "cannot write " + name;
    // The entry is closed even after a failed write, and the earlier error is the one kept.
    if (zipCloseFileInZip(zf) != ZIP_OK && failure.empty()) failure = "cannot finish " + name;
    if (!failure.empty()) return;
    result.bytes += int64_t(red.size());
    result.files.push_back(name);
  };

  // The replace handler swaps invalid UTF-8 for a substitute character; the default one would
  // throw.
  addEntry("status.json", statusJSON(collectStatus()).dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  addEntry("providers.json",
           providersJSON(collectProviders()).dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  std::map<std::string, int> used;
  for (const auto& cand : supportLogCandidates()) {
    auto tail = readFileTail(cand, kLogTail);
    if (!tail) continue;
    std::string base = util::baseName(cand);
    // Logs from different folders can share a name: the first serve.log becomes logs/serve.log,
    // the second logs/2-serve.log.
    int n = ++used[base];
    addEntry(n == 1 ? "logs/" + base : "logs/" + std::to_string(n) + "-" + base, *tail);
  }
  // zipClose closes the stream, and with it our descriptor.
  if (zipClose(zf, nullptr) != ZIP_OK && failure.empty()) failure = "cannot finish the zip archive";
  // Checked only after zipClose, so an error in finishing the archive also removes the file.
  if (!failure.empty()) {
    ::unlink(path.c_str());
    return util::fail(failure);
  }
  return result;
}

int runLogsCLI(const std::vector<std::string>& args) {
  // --redact is required although there is no other mode, so the caller states it outright. Its
  // absence is a usage error with exit code 2, while a bundle that could not be made gives 1.
  bool redact = std::find(args.begin(), args.end(), "--redact") != args.end();
  if (args.empty() || args[0] != "bundle" || !redact) {
    writeErr(
        "usage: agent logs bundle --redact [--out path] [--json]\nunredacted support bundles are intentionally "
        "unsupported\n");
    return 2;
  }
  auto [outPath, found] = cliArgValue(args, "--out");
  auto res = createSupportBundle(found ? outPath : "");
  if (!res) {
    writeErr("logs bundle: " + res.error() + "\n");
    return 1;
  }
  if (wantsJSON(args)) {
    writeOut(util::jsonEncode(
                 ordered_json{{"schema", 1}, {"path", res->path}, {"files", res->files}, {"bytes", res->bytes}}) +
             "\n");
  } else {
    writeOut("redacted support bundle: " + res->path + " (" + std::to_string(res->files.size()) + " files, " +
             std::to_string(res->bytes) + " bytes)\n");
  }
  return 0;
}

}  // namespace ops
