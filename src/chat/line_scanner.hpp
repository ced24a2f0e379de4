#pragma once
// Reads a transcript one line at a time through a 256 KiB buffer. A line
// longer than 2 MiB is streamed past, never held: it is presented as an
// empty line (so line numbers stay right) and counted as skipped.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace chat {

inline constexpr size_t kScanBufferBytes = 262144;
inline constexpr size_t kMaxLineBytes = 2097152;

class chatLineScanner {
 public:
  // Reads `fd` from its current offset; the descriptor stays the caller's.
  explicit chatLineScanner(int fd, size_t bufferBytes = kScanBufferBytes, size_t maxLine = kMaxLineBytes);
  chatLineScanner(const chatLineScanner&) = delete;
  chatLineScanner& operator=(const chatLineScanner&) = delete;

  // True while a line is available.
  bool Scan();
  // The current line without its line end; valid until the next Scan. The
  // bytes after it stay readable for at least `capacity()` bytes from its
  // start, which lets a JSON parser read ahead without a copy.
  std::string_view text() const { return line_; }
  size_t capacity() const { return lineCap_; }
  int64_t skipped() const { return skipped_; }
  // Empty after end of file; the read error otherwise.
  const std::string& err() const { return err_; }
  bool failed() const { return done_ && !err_.empty(); }

 private:
  bool fill();

  int fd_;
  size_t maxLine_;
  std::string buf_;  // capacity plus read-ahead room
  size_t bufSize_;
  size_t start_ = 0, end_ = 0;
  std::string long_;  // a line that spans buffer refills
  std::string_view line_;
  size_t lineCap_ = 0;
  int64_t skipped_ = 0;
  bool eof_ = false;
  bool done_ = false;  // the sticky end: once set, Scan answers false
  std::string err_;
};

}  // namespace chat
