#include "term/fifo_store.hpp"

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace term {

namespace {

constexpr uintptr_t kPageBytes = 4096;

void releasePages(uintptr_t from, uintptr_t to) {
  from = (from + kPageBytes - 1) & ~(kPageBytes - 1);
  to &= ~(kPageBytes - 1);
  if (from < to) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

// Page blocks aligned to their size, so an item finds its block from its
// own address; a few freed ones are kept for the next.
class PagePool {
 public:
  static PagePool& get() {
    static auto* pool = new PagePool;  // outlives the rings of detached workers
    return *pool;
  }
  char* take() {
    {
      std::lock_guard lk(mu_);
      if (!spare_.empty()) {
        char* p = spare_.back().block;
        spare_.pop_back();
        return p;
      }
    }
    // Twice the size, then the parts around the aligned block unmapped.
    void* m = ::mmap(nullptr, 2 * kPageBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    const auto from = reinterpret_cast<uintptr_t>(m);
    const uintptr_t at = (from + kPageBlockBytes - 1) & ~uintptr_t(kPageBlockBytes - 1);
    if (at > from) ::munmap(m, at - from);
    if (const uintptr_t end = from + 2 * kPageBlockBytes; end > at + kPageBlockBytes)
      ::munmap(reinterpret_cast<void*>(at + kPageBlockBytes), end - at - kPageBlockBytes);
    return reinterpret_cast<char*>(at);
  }
  void give(char* p) {
    {
      std::lock_guard lk(mu_);
      if (spare_.size() < kSpareMax) {
        spare_.push_back({p, false});
        return;
      }
    }
    ::munmap(p, kPageBlockBytes);
  }
  // The spares' pages go back (under the lock: none is taken meanwhile).
  void releaseSpares() {
    std::lock_guard lk(mu_);
    for (Spare& s : spare_) {
      if (s.released) continue;
      ::madvise(s.block, kPageBlockBytes, MADV_DONTNEED);
      s.released = true;
    }
  }

 private:
  static constexpr size_t kSpareMax = 8;
  struct Spare {
    char* block;
    bool released;
  };
  std::mutex mu_;
  std::vector<Spare> spare_;
};

// Bytes an item of `n` takes in a block, rounded up for the next one's
// length.
constexpr size_t footprint(size_t n) { return (n + 3) & ~size_t(3); }

}  // namespace

char* takePageBlock() { return PagePool::get().take(); }
void givePageBlock(char* block) { PagePool::get().give(block); }
void releaseSparePageBlocks() { PagePool::get().releaseSpares(); }

// A count of what still needs the block (its items, and the store while it
// fills it) and how far it is filled; then the items.
struct FifoStore::Block {
  static constexpr size_t kHead = 8;
  static constexpr size_t kBytes = kPageBlockBytes - kHead;

  uint32_t refs = 1;
  uint32_t used = 0;
  char data[kBytes];

  static Block* of(const char* item) {
    return reinterpret_cast<Block*>(reinterpret_cast<uintptr_t>(item) & ~uintptr_t(kPageBlockBytes - 1));
  }
  uintptr_t at(size_t off) const { return reinterpret_cast<uintptr_t>(data + off); }
  uintptr_t end() const { return reinterpret_cast<uintptr_t>(this) + kPageBlockBytes; }

  void drop() {
    if (--refs > 0) return;
    this->~Block();
    givePageBlock(reinterpret_cast<char*>(this));
  }
};
static_assert(sizeof(FifoStore::Block) == kPageBlockBytes &&
              offsetof(FifoStore::Block, data) == FifoStore::Block::kHead);

FifoStore::~FifoStore() {
  if (cur_) cur_->drop();
}

char* FifoStore::take(size_t n) {
  if (n > maxItem_ || n > Block::kBytes) return nullptr;
  const size_t need = footprint(n);
  if (!cur_ || cur_->used + need > Block::kBytes) {
    // The whole pages after its last item go back to the kernel (a block
    // of compressed frames may end with most of one frame's room).
    if (cur_) releasePages(cur_->at(cur_->used), cur_->end());
    Block* next = new (takePageBlock()) Block;
    if (cur_) cur_->drop();
    cur_ = next;
  }
  char* item = cur_->data + cur_->used;
  cur_->used += uint32_t(need);
  cur_->refs++;
  return item;
}

void FifoStore::give(char* item) { Block::of(item)->drop(); }

void FifoStore::releaseIdle(const StoreBytes* oldest) {
  if (cur_) releasePages(cur_->at(cur_->used), cur_->end());
  if (oldest && oldest->inStore()) {
    Block* b = Block::of(oldest->p_);
    releasePages(b->at(0), reinterpret_cast<uintptr_t>(oldest->p_));
  }
}

void StoreBytes::release() {
  if (!p_) return;
  uint32_t n;
  std::memcpy(&n, p_, sizeof n);
  if (n & kInStore) FifoStore::give(p_);
  else std::free(p_);
  p_ = nullptr;
}

char* StoreBytes::alloc(size_t n, FifoStore* store) {
  release();
  if (n == 0) return nullptr;
  if (n >= kInStore) throw std::bad_alloc();
  auto len = uint32_t(n);
  if (char* p = store ? store->take(sizeof len + n) : nullptr) {
    p_ = p;
    len |= kInStore;
  } else {
    p_ = static_cast<char*>(std::malloc(sizeof len + n));
    if (!p_) throw std::bad_alloc();
  }
  std::memcpy(p_, &len, sizeof len);
  return p_ + sizeof len;
}

}  // namespace term
