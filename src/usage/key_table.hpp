#pragma once
// A table from 64-bit keys to 32-bit values in one array (open addressing,
// linear probing): a lookup touches one or two cache lines and an insert
// allocates nothing. Scans on several threads claim every message of a
// rebuild under one lock, so what each claim costs inside it is what they
// wait for.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace usage {

class keyTable {
 public:
  // The one value a slot may not hold: it marks the slot empty.
  static constexpr uint32_t kEmpty = UINT32_MAX;

  keyTable() = default;
  keyTable(keyTable&& o) noexcept { *this = std::move(o); }
  keyTable& operator=(keyTable&& o) noexcept {
    slots_ = std::move(o.slots_);
    mask_ = std::exchange(o.mask_, 0);
    size_ = std::exchange(o.size_, 0);
    shift_ = std::exchange(o.shift_, 64);
    return *this;
  }

  // The value held for `key`, or nullptr.
  uint32_t* find(uint64_t key) {
    const size_t i = slotOf(key);
    return i == kNone ? nullptr : &slots_[i].value;
  }
  const uint32_t* find(uint64_t key) const {
    const size_t i = slotOf(key);
    return i == kNone ? nullptr : &slots_[i].value;
  }

  // Holds `value` (not kEmpty) for `key` unless the key is held already:
  // the value held and whether it was put there now.
  std::pair<uint32_t*, bool> emplace(uint64_t key, uint32_t value) {
    if ((size_ + 1) * 2 > capacity()) grow();
    size_t i = home(key);
    for (; slots_[i].value != kEmpty; i = (i + 1) & mask_)
      if (slots_[i].key == key) return {&slots_[i].value, false};
    slots_[i] = {key, value};
    ++size_;
    return {&slots_[i].value, true};
  }

  // Whether `key` was held. The keys after it in its run move back into
  // the gap when their own home allows, so that every lookup still finds
  // its key before an empty slot.
  bool erase(uint64_t key) {
    size_t gap = slotOf(key);
    if (gap == kNone) return false;
    for (size_t i = (gap + 1) & mask_; slots_[i].value != kEmpty; i = (i + 1) & mask_) {
      // Moves when its home does not lie cyclically in (gap, i].
      const size_t h = home(slots_[i].key);
      if (((i - h) & mask_) >= ((i - gap) & mask_)) {
        slots_[gap] = slots_[i];
        gap = i;
      }
    }
    slots_[gap].value = kEmpty;
    --size_;
    return true;
  }

  size_t size() const { return size_; }

 private:
  struct Slot {
    uint64_t key;
    uint32_t value;
  };
  size_t capacity() const { return slots_ ? mask_ + 1 : 0; }
  // Keys are FNV hashes, whose low bits vary less than their high ones.
  size_t home(uint64_t key) const { return size_t((key * 0x9E3779B97F4A7C15ULL) >> shift_); }

  static constexpr size_t kNone = SIZE_MAX;
  size_t slotOf(uint64_t key) const {
    if (size_ == 0) return kNone;
    for (size_t i = home(key);; i = (i + 1) & mask_) {
      if (slots_[i].value == kEmpty) return kNone;
      if (slots_[i].key == key) return i;
    }
  }

  void grow() {
    const size_t oldCap = capacity(), cap = oldCap ? oldCap * 2 : 1024;
    std::unique_ptr<Slot[]> old = std::move(slots_);
    slots_.reset(new Slot[cap]);
    for (size_t i = 0; i < cap; ++i) slots_[i].value = kEmpty;
    mask_ = cap - 1;
    shift_ = 64 - __builtin_ctzll(cap);
    size_ = 0;
    for (size_t i = 0; i < oldCap; ++i)
      if (old[i].value != kEmpty) emplace(old[i].key, old[i].value);
  }

  std::unique_ptr<Slot[]> slots_;
  size_t mask_ = 0, size_ = 0;
  int shift_ = 64;
};

}  // namespace usage
