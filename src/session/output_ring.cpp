/*
 * Bytes go into a string that first grows by plain appends and, once a chunk no longer fits, is
 * sized to full capacity and written in a circle. Appending moves start_ and len_ along with the
 * bytes, and tail undoes the wrap by copying at most two runs into one string. Nothing here takes
 * a lock, so callers must keep appends and reads from overlapping.
 */
#include "session/output_ring.hpp"

#include <algorithm>
#include <cstring>

#include "util/env.hpp"
#include "util/strings.hpp"

namespace session {

size_t ringMaxBytes() {
  auto v = util::parseInt(util::trimSpace(env::get("TARVIK_RING_BYTES")));
  if (!v) return kRingDefaultBytes;
  if (*v < int64_t(kRingMinBytes)) return kRingMinBytes;
  if (*v > int64_t(kRingMaxBytes)) return kRingMaxBytes;
  return size_t(*v);
}

OutputRing::OutputRing(size_t capacity) : cap_(std::max<size_t>(capacity, 1)) {}

void OutputRing::clear() {
  buf_.clear();
  buf_.shrink_to_fit();
  start_ = 0;
  len_ = 0;
}

void OutputRing::assign(std::string_view data) {
  clear();
  append(data);
}

void OutputRing::append(std::string_view data) {
  if (data.empty()) return;
  if (data.size() >= cap_) {
    // Only the newest cap_ bytes survive: start over with them.
    data = data.substr(data.size() - cap_);
    buf_.assign(data);
    start_ = 0;
    len_ = cap_;
    return;
  }
  if (buf_.size() < cap_) {
    // Still growing: the bytes are contiguous from index 0.
    if (len_ + data.size() <= cap_) {
      buf_.append(data);
      len_ += data.size();
      return;
    }
    // Grow to full capacity, then continue circularly.
    buf_.resize(cap_);
  }
  // Circular write at the end position.
  size_t end = (start_ + len_) % cap_;
  // With capacity 8, 6 bytes held from index 0 and 5 arriving, 2 land at index 6 and 3 at index 0;
  // total is 11, so start_ moves to 3.
  size_t first = std::min(data.size(), cap_ - end);
  std::memcpy(buf_.data() + end, data.data(), first);
  std::memcpy(buf_.data(), data.data() + first, data.size() - first);
  size_t total = len_ + data.size();
  if (total > cap_) {
    start_ = (start_ + (total - cap_)) % cap_;
    len_ = cap_;
  } else {
    len_ = total;
  }
}

std::string OutputRing::tail(size_t n) const {
  n = std::min(n, len_);
  std::string out;
  if (n == 0) return out;
  out.resize(n);
  size_t from = (start_ + (len_ - n)) % std::max<size_t>(buf_.size(), 1);
  size_t first = std::min(n, buf_.size() - from);
  std::memcpy(out.data(), buf_.data() + from, first);
  std::memcpy(out.data() + first, buf_.data(), n - first);
  return out;
}

}  // namespace session
