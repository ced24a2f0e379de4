#include "usage/scanner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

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
  size_t cap = 1u << 20;
  std::vector<char> buf(cap + kLinePadding, ' ');
  size_t begin = 0, end = 0, searched = 0;
  int64_t pos = offset, committed = offset;
  bool readError = false, eof = false;

  auto handle = [&](std::string_view piece, bool complete) -> bool {
    bool understood = onlySpace(piece) || sc.feedPadded(piece);
    pos += (int64_t)piece.size();
    if (complete) {
      committed = pos;
      if (strict && !understood) return false;
    }
    return true;
  };

  for (;;) {
    const char* nl = (const char*)std::memchr(buf.data() + searched, '\n', end - searched);
    if (nl) {
      size_t stop = (size_t)(nl - buf.data()) + 1;
      if (!handle(std::string_view(buf.data() + begin, stop - begin), true)) return {committed, false};
      begin = searched = stop;
      continue;
    }
    searched = end;
    if (eof) break;
    if (begin > 0) {
      std::memmove(buf.data(), buf.data() + begin, end - begin);
      end -= begin;
      searched = end;
      begin = 0;
    }
    if (end == cap) {
      cap *= 2;
      buf.resize(cap + kLinePadding, ' ');
    }
    ssize_t n = ::read(fd, buf.data() + end, cap - end);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readError = true;
      eof = true;
    } else if (n == 0) {
      eof = true;
    } else {
      end += (size_t)n;
    }
    // Whatever follows the new bytes is stale data or padding: readable.
    std::memset(buf.data() + end, ' ', std::min(kLinePadding, buf.size() - end));
  }
  if (end > begin) handle(std::string_view(buf.data() + begin, end - begin), false);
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
