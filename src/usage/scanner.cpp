#include "usage/scanner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "usage/line_skim.hpp"
#include "util/files.hpp"
#include "util/json_read.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace usage {

bool usageScanner::feed(std::string_view line) {
  scratch_.assign(line);
  scratch_.append(kLinePadding, ' ');
  return feedPadded(std::string_view(scratch_.data(), line.size()));
}

std::unique_ptr<usageScanner> newUsageScanner(std::string_view provider, const std::string& path) {
  if (provider == "claude") return newClaudeScan(path);
  if (provider == "codex") return newCodexScan();
  if (provider == "gemini") return newGeminiScan();
  return nullptr;
}

namespace {

// Files are read a chunk at a time into one buffer per thread, kept from
// file to file: a rebuild scans thousands of them, and a fresh buffer each
// time cost its allocation, its first-touch page faults and a fill. The
// chunk is small enough to stay in the processor's cache between the copy
// out of the kernel and the walk over its lines, with every thread of a
// scan doing the same (reads of a megabyte took a quarter longer, of
// 128 KiB about a tenth longer on eight threads); a buffer that grew for
// one very long line is let go after its file.
constexpr size_t kReadChunk = 64u << 10;
constexpr size_t kKeptBuffer = 4u << 20;

class ReadBuffer {
 public:
  // Starts on a cache line.
  char* data() { return bytes_.get() + (-reinterpret_cast<uintptr_t>(bytes_.get()) & 63); }
  // Usable bytes; kLinePadding more are always allocated after them.
  size_t capacity() const { return cap_; }
  void reserve(size_t cap) {
    if (cap_ < cap) resize(cap, 0);
  }
  // Doubles the buffer, keeping its first `keep` bytes.
  void grow(size_t keep) { resize(cap_ * 2, keep); }
  void release() {
    if (cap_ > kKeptBuffer) {
      bytes_.reset();
      cap_ = 0;
    }
  }

 private:
  void resize(size_t cap, size_t keep) {
    std::unique_ptr<char[]> b(new char[cap + kLinePadding + 63]);
    char* to = b.get() + (-reinterpret_cast<uintptr_t>(b.get()) & 63);
    if (keep) std::memcpy(to, data(), keep);
    bytes_ = std::move(b);
    cap_ = cap;
  }
  std::unique_ptr<char[]> bytes_;
  size_t cap_ = 0;
};

ReadBuffer& readBuffer() {
  thread_local ReadBuffer b;
  return b;
}

bool onlySpace(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  return true;
}

}  // namespace

ScanResult scanUsageFileFrom(const std::string& path, int64_t offset, usageScanner& sc, bool strict) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {offset, !strict};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (offset > 0 && ::lseek(fd, (off_t)offset, SEEK_SET) != (off_t)offset) return {offset, false};

  // [begin, end) holds unread bytes; the line being assembled starts at
  // `begin`. The buffer doubles when one line outgrows it.
  ReadBuffer& rb = readBuffer();
  rb.reserve(kReadChunk);
  struct Release {
    ReadBuffer& rb;
    ~Release() { rb.release(); }
  } releaseAtEnd{rb};
  size_t begin = 0, end = 0, searched = 0;
  int64_t pos = offset, committed = offset;
  bool readError = false, eof = false;

  // What is known of the bytes of the line from `begin` on, found with its
  // end in one pass (offsets from `begin`).
  LineBytes bytes;
  auto handle = [&](std::string_view piece, bool complete) -> bool {
    bool understood = onlySpace(piece) || sc.feedRead(piece, bytes);
    bytes = LineBytes{};
    pos += (int64_t)piece.size();
    if (complete) {
      committed = pos;
      if (strict && !understood) return false;
    }
    return true;
  };

  for (;;) {
    char* buf = rb.data();
    const size_t at = skim::firstControl(buf, end, searched, bytes.nonAscii);
    if (at < end) {
      if (bytes.firstControl == std::string_view::npos) bytes.firstControl = at - begin;
      if (buf[at] != '\n') {
        searched = at + 1;
        continue;
      }
      const size_t stop = at + 1;
      if (!handle(std::string_view(buf + begin, stop - begin), true)) return {committed, false};
      begin = searched = stop;
      continue;
    }
    searched = end;
    if (eof) break;
    if (begin > 0) {
      // The unfinished line moves so that it ends on a cache line, where
      // the next read then starts (unless that leaves no room to read):
      // the kernel's copy into whole, aligned lines took a fifth less time.
      const size_t keep = end - begin, at = keep + 64 < rb.capacity() ? -keep & 63 : 0;
      std::memmove(buf + at, buf + begin, keep);
      begin = at;
      end = searched = at + keep;
    }
    if (end == rb.capacity()) rb.grow(end);
    buf = rb.data();
    ssize_t n = ::read(fd, buf + end, std::min(rb.capacity() - end, kReadChunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readError = true;
      eof = true;
    } else if (n == 0) {
      eof = true;
    } else {
      end += (size_t)n;
    }
    // What follows the new bytes is padding a parser may read ahead into.
    std::memset(buf + end, ' ', kLinePadding);
  }
  if (end > begin) handle(std::string_view(rb.data() + begin, end - begin), false);
  if (strict && readError) return {committed, false};
  return {committed, true};
}

std::string transcriptStem(const std::string& path) {
  std::string base = util::baseName(path);
  if (base.ends_with(".jsonl")) base.resize(base.size() - 6);
  return base;
}

std::string cleanPrompt(std::string_view text) {
  std::string_view t = util::trimSpace(text);
  if (t.empty()) return "";
  for (std::string_view p : {"<local-command", "<command-", "Caveat", "<system-reminder", "<bash-"})
    if (t.starts_with(p)) return "";
  std::string joined = util::join(util::fields(t), " ");
  return std::string(util::cutUTF8(joined, 80));
}

std::string extractTextContent(std::string_view rawContent) {
  json v = util::jsonParse(rawContent);
  if (v.is_discarded()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_array()) return "";
  std::string out;
  for (const auto& e : v) {
    if (e.is_null()) continue;
    if (!e.is_object()) return "";
    std::string type, text;
    if (auto it = e.find("type"); it != e.end() && !it->is_null()) {
      if (!it->is_string()) return "";
      type = it->get<std::string>();
    }
    if (auto it = e.find("text"); it != e.end() && !it->is_null()) {
      if (!it->is_string()) return "";
      text = it->get<std::string>();
    }
    if (type == "text") out += text + " ";
  }
  return out;
}

}  // namespace usage
