#pragma once
// The bounded output history of a session: the newest bytes of console output
// and repaint streams, kept in a circular buffer so that appending a chunk to
// a full ring moves no old bytes. The running byte sequence number lives in
// the session beside it.
#include <cstddef>
#include <string>
#include <string_view>

namespace session {

// Default ring capacity and the bounds of "TARVIK_RING_BYTES".
inline constexpr size_t kRingDefaultBytes = 4u << 20;
inline constexpr size_t kRingMinBytes = 64u << 10;
inline constexpr size_t kRingMaxBytes = 8u << 20;

// The ring capacity: "TARVIK_RING_BYTES" trimmed, as a decimal number clamped
// to 64 KiB..8 MiB; 4 MiB when unset, empty or not a number.
size_t ringMaxBytes();

class OutputRing {
 public:
  explicit OutputRing(size_t capacity = kRingDefaultBytes);

  // Appends `data`; when the ring then holds more than its capacity only the
  // newest `capacity` bytes remain.
  void append(std::string_view data);
  // Drops every byte (sequence numbers are the session's business).
  void clear();
  // Replaces the contents with the newest `capacity` bytes of `data`.
  void assign(std::string_view data);

  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  size_t capacity() const { return cap_; }

  // The last `n` bytes (all of them when n is larger), oldest first.
  std::string tail(size_t n) const;
  // Every byte, oldest first.
  std::string copy() const { return tail(len_); }

 private:
  size_t cap_;
  std::string buf_;   // grows up to cap_, then wraps
  size_t start_ = 0;  // index of the oldest byte
  size_t len_ = 0;
};

}  // namespace session
