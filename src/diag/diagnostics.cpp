#include "diag/diagnostics.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace diag {
namespace {
constexpr std::string_view kRedacted = "\xE2\x80\xB9redacted\xE2\x80\xBA";  // ‹redacted›
constexpr std::string_view kPath = "\xE2\x80\xB9path\xE2\x80\xBA";          // ‹path›

std::mutex gSecretMu;
std::function<std::vector<std::string>()> gSecretSource;

std::string tempDir() {
  std::string t = env::get("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

bool isTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Replaces every match of `re` in `s` with what `fn` makes of the matched text.
template <class Fn>
std::string replaceEach(const std::string& s, const RE2& re, Fn fn) {
  std::string out;
  re2::StringPiece in(s);
  re2::StringPiece m;
  size_t pos = 0;
  while (pos <= s.size() && re.Match(in, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = (size_t)(m.data() - s.data());
    out.append(s, pos, start - pos);
    out += fn(std::string_view(m.data(), m.size()));
    pos = start + m.size();
    if (m.empty()) {
      if (pos < s.size()) out += s[pos];
      ++pos;
    }
  }
  if (pos < s.size()) out.append(s, pos, std::string::npos);
  return out;
}

// Device tokens and attach tickets are 32 random bytes in unpadded URL-safe
// base64: a run of exactly 43 such characters.
std::string redactUrlTokens(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (!isTokenChar(s[i])) {
      out += s[i++];
      continue;
    }
    size_t j = i;
    while (j < s.size() && isTokenChar(s[j])) ++j;
    if (j - i == 43) out += kRedacted;
    else out.append(s, i, j - i);
    i = j;
  }
  return out;
}

// The default folder lives in a shared temporary folder where anyone may
// have made it first (or put a symlink there): use it only when it is a real
// folder of ours that nobody else can read or write.
bool safeSharedDir(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

const char* archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}
}  // namespace

bool diagnosticsEnabled() {
  std::string v = util::toLower(util::trimSpace(env::get("TARVIK_DIAGNOSTICS")));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::string diagnosticsDir() {
  std::string d(util::trimSpace(env::get("TARVIK_DIAGNOSTICS_DIR")));
  if (!d.empty()) return std::string(d);
  return util::joinPath(tempDir(), "tarvik-diagnostics");
}

std::string redactPath(std::string_view path) {
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  size_t sep = path.find_last_of("\\/");
  if (sep == std::string_view::npos || sep + 1 >= path.size()) return std::string(kPath);
  return std::string(kPath) + "/" + std::string(path.substr(sep + 1));
}

std::string redactDiagnostic(std::string_view text, const std::vector<std::string>& secrets) {
  static const RE2 bearer(R"((?i)(authorization\s*:\s*)?bearer\s+[A-Za-z0-9._~+/=-]+)");
  static const RE2 github(R"(\b(github_pat_[A-Za-z0-9_]+|gh[pousr]_[A-Za-z0-9]{16,})\b)");
  static const RE2 tokenParam(R"((?i)(token=)[^&\s"'#]+)");
  // Fabric grant tokens ("ofg_") and file grants ("fg_"): a prefix and a
  // random part of at least 16 URL-safe base64 characters.
  static const RE2 grantToken(R"(\b(?:o?fg)_[A-Za-z0-9_-]{16,})");
  // A drive letter starts a word and is not a URL's scheme ("http://").
  static const RE2 drivePath(R"(\b[A-Za-z]:(?:\\|/[^/])[^\s:*?"<>|\r\n]*)");
  // A home folder stands at the start of a path, not inside a URL
  // ("http://host/home/x") or a longer path.
  static const RE2 homePath(R"((?:^|[\s='"(\[,;])/(?:home|Users|root)/[^\s:'"\r\n]+)");

  std::string s(text);
  for (const auto& raw : secrets) {
    std::string_view sec = util::trimSpace(raw);
    if (sec.size() > 5) s = util::replaceAll(s, sec, kRedacted);
  }
  RE2::GlobalReplace(&s, bearer, "Bearer " + std::string(kRedacted));
  RE2::GlobalReplace(&s, github, std::string(kRedacted));
  RE2::GlobalReplace(&s, tokenParam, "\\1" + std::string(kRedacted));
  RE2::GlobalReplace(&s, grantToken, std::string(kRedacted));
  s = redactUrlTokens(s);
  s = replaceEach(s, drivePath, [](std::string_view m) { return redactPath(m); });
  s = replaceEach(s, homePath, [](std::string_view m) {
    // The character before the path belongs to the text.
    if (!m.empty() && m.front() != '/') return std::string(1, m.front()) + redactPath(m.substr(1));
    return redactPath(m);
  });
  return s;
}

void setCrashReportSecretSource(std::function<std::vector<std::string>()> fn) {
  std::lock_guard lk(gSecretMu);
  gSecretSource = std::move(fn);
}

std::vector<std::string> reportSecrets() {
  std::lock_guard lk(gSecretMu);
  return gSecretSource ? gSecretSource() : std::vector<std::string>{};
}

std::string collectCrashReport(std::string_view value, std::string_view stack) {
  std::string r = "tarvik crash report\n";
  // Appended piece by piece: g++ 12 warns falsely (array-bounds) on the
  // chain of temporaries.
  r.append("when: ").append(util::rfc3339(util::now())).append("\n");
  r.append("runtime: g++ ").append(__VERSION__).append(" linux/").append(archName()).append("\n");
  r.append("panic: ").append(value).append("\n\n");
  r += stack;
  return redactDiagnostic(r, reportSecrets());
}

std::string writeCrashReport(std::string_view value, std::string_view stack) {
  if (!diagnosticsEnabled()) return "";
  bool explicitDir = !util::trimSpace(env::get("TARVIK_DIAGNOSTICS_DIR")).empty();
  std::string dir = diagnosticsDir();
  if (!util::ensureDir(dir, 0700)) return "";
  if (!explicitDir && !safeSharedDir(dir)) return "";

  util::WallTime t = util::now();
  int64_t ms = util::unixMillis(t);
  std::time_t secs = (std::time_t)(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string stem = util::sprintf("crash-%04d%02d%02d-%02d%02d%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                   tm.tm_hour, tm.tm_min, tm.tm_sec, (int)(ms % 1000));
  std::string report = collectCrashReport(value, stack);
  // Two crashes in the same millisecond get distinct files: the second takes
  // the next free "-N" name instead of replacing the first report.
  for (int n = 0; n < 1000; ++n) {
    std::string path = util::joinPath(dir, n == 0 ? stem + ".log" : stem + "-" + std::to_string(n) + ".log");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return "";
    }
    size_t off = 0;
    bool ok = true;
    while (off < report.size()) {
      ssize_t w = ::write(fd, report.data() + off, report.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      off += (size_t)w;
    }
    if (::close(fd) != 0) ok = false;
    if (!ok) {
      ::unlink(path.c_str());
      return "";
    }
    return path;
  }
  return "";
}

std::string currentStackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> syms(::backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += syms ? syms.get()[i] : util::sprintf("%p", frames[i]);
    out += '\n';
  }
  return out;
}

}  // namespace diag
