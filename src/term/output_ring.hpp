#pragma once
// The bounded output history of a session: the newest bytes of console output
// and repaint streams. The bytes live in blocks of 64 KiB taken as the ring
// fills; a full block is sealed and later, off the read path, compressed
// (zstd at a fast level), so a full 4 MiB ring of terminal output costs a
// fraction of its size. Reading the newest bytes (a resume, a preview)
// decompresses only the blocks they lie in. The running byte sequence
// number lives in the session beside it.
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "term/fifo_store.hpp"

namespace term {

// Default ring capacity and the bounds of "TARVIK_RING_BYTES".
inline constexpr size_t kRingDefaultBytes = 4u << 20;
inline constexpr size_t kRingMinBytes = 64u << 10;
inline constexpr size_t kRingMaxBytes = 8u << 20;

// The ring capacity: "TARVIK_RING_BYTES" trimmed, as a decimal number clamped
// to 64 KiB..8 MiB; 4 MiB when unset, empty or not a number.
size_t ringMaxBytes();

class OutputRing {
 public:
  static constexpr size_t kBlockBytes = 64u << 10;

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

  // Compresses up to `maxBlocks` of the sealed blocks not yet tried, oldest
  // first; how many it tried. Meant for a moment off the read path.
  size_t compressSealed(size_t maxBlocks = 1);
  // Sealed blocks compression has not been tried on yet (a block it saved
  // nothing on stays plain and does not count).
  size_t sealedUntried() const { return unpacked_; }
  // Once the ring has stopped changing for a while: the pages its
  // compressed blocks no longer use go back to the kernel.
  void releaseIdleMemory();
  // Bytes the blocks hold (plain blocks whole, compressed ones their size).
  size_t heldBytes() const;

 private:
  // A block's plain bytes: a page block, not taken from malloc (see
  // output_ring.cpp).
  struct PlainFree {
    void operator()(char* p) const;
  };
  using Plain = std::unique_ptr<char, PlainFree>;
  struct Block {
    Plain plain;         // the bytes, while open or not yet compressed
    StoreBytes packed;   // a zstd frame of them once compressed (in packed_)
    size_t len = 0;      // bytes in the block
    bool tried = false;  // compression was tried (kept plain when it saved nothing)
  };
  // Copies bytes [from, from + n) of block `b` to `out`.
  static void readBlock(const Block& b, size_t from, size_t n, char* out);

  size_t cap_;
  std::deque<Block> blocks_;
  size_t skip_ = 0;  // bytes at the start of the first block that are no longer in the ring
  size_t len_ = 0;
  size_t unpacked_ = 0;  // sealed blocks not yet tried
  // The compressed blocks, oldest first like the blocks themselves (a
  // frame larger than a quarter of a block is an allocation of its own).
  FifoStore packed_{kPageBlockBytes / 4};
};

}  // namespace term
