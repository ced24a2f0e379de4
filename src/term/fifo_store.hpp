#pragma once
// Memory for what a session keeps in the order it came and lets go of in
// that order too: its scrollback's lines and its output ring's compressed
// blocks. Each of those, as an allocation of its own, ended up among the
// allocator's other allocations of whichever thread parsed or compressed
// it (the allocator hands a freed piece to the next request of its size,
// whatever arena it came from), and once the oldest were let go the holes
// between the survivors were resident memory no trim could give back.
// Here they are packed one after another into blocks of pages mapped from
// the kernel, and a block goes back once the last thing in it is gone: the
// oldest blocks empty first, whole, and are filled again with the newest.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace term {

// Blocks of kPageBlockBytes mapped straight from the kernel and handed
// back to it (a few kept for the next one). Any thread.
inline constexpr size_t kPageBlockBytes = 64u << 10;
char* takePageBlock();
void givePageBlock(char* block);
// The pages of the blocks kept for the next one go back to the kernel.
void releaseSparePageBlocks();

class StoreBytes;

// Packs items of up to `maxItem` bytes into page blocks. Not thread-safe:
// a store and what it handed out are used under their owner's lock. An
// item may outlive its store (its block goes with the last item in it).
class FifoStore {
 public:
  explicit FifoStore(size_t maxItem) : maxItem_(maxItem) {}
  FifoStore(const FifoStore&) = delete;
  FifoStore& operator=(const FifoStore&) = delete;
  FifoStore(FifoStore&& o) noexcept : maxItem_(o.maxItem_), cur_(std::exchange(o.cur_, nullptr)) {}
  FifoStore& operator=(FifoStore&& o) noexcept {
    std::swap(maxItem_, o.maxItem_);
    std::swap(cur_, o.cur_);
    return *this;
  }
  ~FifoStore();

  // Room for `n` bytes, or null when `n` is over the largest item.
  char* take(size_t n);
  // An item taken from a store is gone.
  static void give(char* item);
  // Once what the store holds has stopped changing for a while: the pages
  // no item uses go back to the kernel, those after the newest item and
  // those before `oldest` (the oldest item still held, when it is in this
  // store). While items come and go the pages stay: the blocks emptied are
  // filled again soon.
  void releaseIdle(const StoreBytes* oldest);

  struct Block;

 private:
  size_t maxItem_;
  Block* cur_ = nullptr;
};

// Bytes behind one pointer, their length in front: in a FifoStore when one
// is given and takes them (the length's top bit says so), else an
// exact-sized allocation of their own. A copy is always one of its own.
class StoreBytes {
 public:
  StoreBytes() = default;
  StoreBytes(const StoreBytes& o) {
    if (o.p_) std::memcpy(alloc(o.size(), nullptr), o.data(), o.size());
  }
  StoreBytes(StoreBytes&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  StoreBytes& operator=(StoreBytes o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~StoreBytes() { release(); }

  // Room for `n` bytes, replacing what was held.
  char* alloc(size_t n, FifoStore* store);
  void assign(const char* data, size_t n, FifoStore* store) {
    if (n) std::memcpy(alloc(n, store), data, n);
    else release();
  }
  size_t size() const {
    uint32_t n = 0;
    if (p_) std::memcpy(&n, p_, sizeof n);
    return n & ~kInStore;
  }
  bool empty() const { return p_ == nullptr; }
  bool inStore() const {
    uint32_t n = 0;
    if (p_) std::memcpy(&n, p_, sizeof n);
    return (n & kInStore) != 0;
  }
  const char* data() const { return p_ ? p_ + sizeof(uint32_t) : nullptr; }

 private:
  friend class FifoStore;
  static constexpr uint32_t kInStore = 1u << 31;
  void release();
  char* p_ = nullptr;
};

}  // namespace term
