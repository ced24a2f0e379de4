#include "util/ledger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "util/files.hpp"
#include "util/json.hpp"
#include "util/lines.hpp"
#include "util/log.hpp"
#include "util/statepaths.hpp"
#include "util/timefmt.hpp"

namespace util {
namespace {
std::mutex gLedgerMu;

// With the ledger lock held. rename(2) replaces an existing older generation
// atomically, so there is never a moment without one: removing ".1" first
// and renaming second would lose it to a crash between the two steps.
void rotateLedgerLocked(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  if ((uint64_t)st.st_size <= kLedgerRotateBytes) return;
  std::string old = rotatedLedgerPath(path);
  if (::rename(path.c_str(), old.c_str()) != 0)
    logf("ledger: rotate %s: %s", baseName(path).c_str(), std::strerror(errno));
}

void appendEncoded(const std::string& path, std::string line) {
  line += '\n';
  std::lock_guard lk(gLedgerMu);
  std::string dir = dirName(path);
  if (auto s = ensureDir(dir, 0700); !s) {
    logf("ledger: mkdir %s: %s", dir.c_str(), s.error().c_str());
    return;
  }
  rotateLedgerLocked(path);
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    logf("ledger: open %s: %s", baseName(path).c_str(), std::strerror(errno));
    return;
  }
  // A line cut short by a crash must not swallow the next one: it is ended
  // first, and stays a line of its own that readers skip.
  struct stat st;
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
    line.insert(line.begin(), '\n');
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0)
    logf("ledger: append %s: %s", baseName(path).c_str(), std::strerror(errno));
  else if ((size_t)n != line.size())
    logf("ledger: append %s: short write", baseName(path).c_str());
  ::close(fd);
}

template <class J>
void appendValue(const std::string& path, const J& v) {
  std::string text;
  try {
    text = jsonEncode(v);
  } catch (const std::exception& e) {
    logf("ledger: marshal %s: %s", baseName(path).c_str(), e.what());
    return;
  }
  appendEncoded(path, std::move(text));
}
}  // namespace

std::mutex& ledgerLock() { return gLedgerMu; }

void appendJSONLSync(const std::string& path, const json& v) { appendValue(path, v); }
void appendJSONLSync(const std::string& path, const ordered_json& v) { appendValue(path, v); }

std::string rotatedLedgerPath(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t elemStart = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot < elemStart) return std::string(path) + ".1";
  return std::string(path.substr(0, dot)) + ".1" + std::string(path.substr(dot));
}

void scanLedgerLines(const std::string& path, const std::function<void(std::string_view)>& fn) {
  scanLines(rotatedLedgerPath(path), fn);
  scanLines(path, fn);
}

ordered_json runLedgerEntry::toJSON() const {
  ordered_json j = ordered_json::object();
  j["ts"] = TS;
  j["event"] = Event;
  j["run_id"] = RunID;
  j["session_id"] = SessionID;
  auto opt = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  opt("harness_id", HarnessID);
  opt("model", Model);
  opt("role", Role);
  opt("parent_run_id", ParentRunID);
  opt("cwd", Cwd);
  opt("outcome", Outcome);
  if (ApprovalCountWindow != 0) j["approval_count_window"] = ApprovalCountWindow;
  opt("transcript_path", TranscriptPath);
  opt("summary_excerpt", SummaryExcerpt);
  return j;
}

std::string runLedgerPath() { return joinPath(baseStateDir(), "run_ledger.jsonl"); }

void appendRunLedger(runLedgerEntry e) {
  if (e.TS.empty()) e.TS = rfc3339Nano(now());
  appendJSONLSync(runLedgerPath(), e.toJSON());
}

}  // namespace util
