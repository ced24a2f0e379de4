/*
 * Splits a file into lines across fixed-size reads, passing views straight into the read buffer
 * and copying only the lines that cross a read's end.
 */
#include "util/lines.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace util {

void scanLines(const std::string& path, const std::function<void(std::string_view)>& fn) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  constexpr size_t kBuf = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kBuf]);
  std::string carry;  // a line that spans reads
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kBuf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf.get(), (size_t)n);
    size_t start = 0;
    while (start < chunk.size()) {
      size_t nl = chunk.find('\n', start);
      if (nl == std::string_view::npos) {
        // If one read ends in "ab" and the next starts with "c\n", the two are joined here and
        // `fn` gets "abc\n" once.
        carry.append(chunk.substr(start));
        break;
      }
      std::string_view piece = chunk.substr(start, nl + 1 - start);
      if (carry.empty()) {
        fn(piece);
      } else {
        carry.append(piece);
        // The view is good only during the call, since `carry` is cleared right after.
        fn(carry);
        carry.clear();
      }
      start = nl + 1;
    }
  }
  ::close(fd);
  if (!carry.empty()) fn(carry);
}

}  // namespace util
