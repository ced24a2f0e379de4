#include "chat/line_scanner.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "chat/transcript_record.hpp"

namespace chat {

chatLineScanner::chatLineScanner(int fd, size_t bufferBytes, size_t maxLine)
    : fd_(fd), maxLine_(maxLine), bufSize_(bufferBytes) {
  buf_.resize(bufferBytes + kRecordPadding);
}

bool chatLineScanner::fill() {
  // Move what is left of the buffer to its front, then read behind it.
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (end_ < bufSize_) {
    ssize_t n = ::read(fd_, buf_.data() + end_, bufSize_ - end_);
    if (n > 0) {
      end_ += size_t(n);
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    err_ = std::strerror(errno);
    return false;
  }
  return true;
}

bool chatLineScanner::Scan() {
  if (done_) return false;
  long_.clear();
  bool spans = false;  // pieces were collected into long_
  bool dropping = false;
  size_t total = 0;
  for (;;) {
    const char* base = buf_.data();
    const void* nl = start_ < end_ ? std::memchr(base + start_, '\n', end_ - start_) : nullptr;
    if (nl) {
      size_t pos = size_t(static_cast<const char*>(nl) - base);
      std::string_view piece(base + start_, pos - start_);
      start_ = pos + 1;
      if (!dropping && total + piece.size() > maxLine_ + 1) dropping = true;
      if (dropping) {
        ++skipped_;
        line_ = {};
        lineCap_ = 0;
        return true;
      }
      if (!spans) {
        if (piece.ends_with('\r')) piece.remove_suffix(1);
        if (piece.size() > maxLine_) {
          ++skipped_;
          line_ = {};
          lineCap_ = 0;
          return true;
        }
        line_ = piece;
        lineCap_ = buf_.size() - size_t(piece.data() - base);
        return true;
      }
      long_.append(piece);
      if (long_.ends_with('\r')) long_.pop_back();
      if (long_.size() > maxLine_) {
        ++skipped_;
        line_ = {};
        lineCap_ = 0;
        return true;
      }
      long_.reserve(long_.size() + kRecordPadding);
      line_ = long_;
      lineCap_ = long_.capacity();
      return true;
    }
    // No line end in the buffer: keep what is there as a piece of the line
    // (or drop it once the line is known to be too long) and read on.
    if (end_ - start_ == bufSize_ || (eof_ && start_ < end_) || (!err_.empty() && start_ < end_)) {
      std::string_view piece(base + start_, end_ - start_);
      total += piece.size();
      // One byte of slack for a "\r" that belongs to the line end.
      if (!dropping && total > maxLine_ + 1) {
        dropping = true;
        long_.clear();
        long_.shrink_to_fit();
      }
      if (!dropping) {
        long_.append(piece);
        spans = true;
      }
      start_ = end_ = 0;
    }
    if (eof_ || !err_.empty()) break;
    fill();
  }
  // End of input or a read error.
  done_ = true;
  if (err_.empty() && spans && !dropping) {
    if (long_.size() > maxLine_) {
      ++skipped_;
      line_ = {};
      lineCap_ = 0;
      return true;
    }
    long_.reserve(long_.size() + kRecordPadding);
    line_ = long_;
    lineCap_ = long_.capacity();
    return true;
  }
  // An unterminated over-long last line is neither presented nor counted
  // yet: it is counted once its line end arrives.
  line_ = {};
  lineCap_ = 0;
  return false;
}

}  // namespace chat
