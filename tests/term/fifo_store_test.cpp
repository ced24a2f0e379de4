// The store a scrollback's lines and a ring's compressed blocks are packed
// into: what it holds reads back unchanged while older items go and the
// idle pages go back, and the pages it gives back are really gone.
#include "term/fifo_store.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>

#include <deque>
#include <string>
#include <vector>

#include "term/emulator.hpp"
#include "term/output_ring.hpp"

using term::FifoStore;
using term::StoreBytes;

namespace {

constexpr size_t kPage = 4096;

std::string itemText(size_t i, size_t n) {
  std::string s(n, char('a' + i % 26));
  s.replace(0, std::min(n, std::to_string(i).size()), std::to_string(i));
  return s;
}

StoreBytes item(size_t i, size_t n, FifoStore* store) {
  StoreBytes b;
  const std::string s = itemText(i, n);
  b.assign(s.data(), s.size(), store);
  return b;
}

// Whether the page holding `p` is resident.
bool resident(const void* p) {
  auto page = reinterpret_cast<uintptr_t>(p) & ~uintptr_t(kPage - 1);
  unsigned char v = 0;
  EXPECT_EQ(::mincore(reinterpret_cast<void*>(page), kPage, &v), 0);
  return v & 1;
}

}  // namespace

// Items come and go oldest first over many blocks (sizes of scrollback lines
// and of compressed ring blocks), and some go newest first, as a resize
// takes lines back; after each idle release every item held reads back as
// written.
TEST(FifoStore, ItemsReadBackUnchangedWhileOthersGoAndIdlePagesGoBack) {
  struct Case {
    size_t maxItem, minSize, maxSize, keep;
  };
  for (const Case c : {Case{4096, 20, 400, 5000}, Case{16384, 6000, 14000, 40}}) {
    FifoStore store(c.maxItem);
    std::deque<std::pair<size_t, StoreBytes>> held;
    auto check = [&] {
      for (auto& [i, b] : held) {
        const size_t n = c.minSize + i * 7919 % (c.maxSize - c.minSize);
        ASSERT_TRUE(b.inStore());
        ASSERT_EQ(std::string(b.data(), b.size()), itemText(i, n)) << "item " << i;
      }
    };
    for (size_t i = 0; i < 6 * c.keep; i++) {
      const size_t n = c.minSize + i * 7919 % (c.maxSize - c.minSize);
      held.emplace_back(i, item(i, n, &store));
      if (held.size() > c.keep) held.pop_front();
      if (i % (c.keep / 3 + 1) == 0) held.pop_back();
      if (i % (c.keep + 7) == 0) {
        store.releaseIdle(held.empty() ? nullptr : &held.front().second);
        check();
      }
    }
    store.releaseIdle(&held.front().second);
    check();
  }
}

// An idle release gives back the pages before the oldest item held and
// after the newest, and keeps those that hold items.
TEST(FifoStore, AnIdleReleaseGivesBackThePagesNoItemUses) {
  FifoStore store(4096);
  std::deque<StoreBytes> held;
  for (size_t i = 0; i < 40; i++) held.push_back(item(i, 1000, &store));  // about 10 pages of one block
  while (held.size() > 8) held.pop_front();
  const char* first = held.front().data();
  const char* last = held.back().data();
  const char* gone = first - 3 * kPage;
  ASSERT_TRUE(resident(gone));
  store.releaseIdle(&held.front());
  EXPECT_FALSE(resident(gone)) << "the pages of items gone were kept";
  EXPECT_FALSE(resident(last + 2 * kPage)) << "the pages after the newest item were kept";
  for (const StoreBytes& b : held) {
    EXPECT_TRUE(resident(b.data()));
    EXPECT_TRUE(resident(b.data() + b.size() - 1));
  }
  EXPECT_EQ(std::string(held.front().data(), held.front().size()), itemText(32, 1000));
  EXPECT_EQ(std::string(held.back().data(), held.back().size()), itemText(39, 1000));
}

// A copy is an allocation of its own and outlives the store and its
// blocks; an item over the store's largest is one of its own too.
TEST(FifoStore, CopiesAndLargeItemsAreAllocationsOfTheirOwn) {
  StoreBytes copy, large;
  {
    auto store = std::make_unique<FifoStore>(256);
    StoreBytes a = item(1, 100, store.get());
    large = item(2, 300, store.get());
    EXPECT_TRUE(a.inStore());
    EXPECT_FALSE(large.inStore());
    copy = a;
    EXPECT_FALSE(copy.inStore());
    StoreBytes moved = std::move(a);
    EXPECT_TRUE(moved.inStore());
    store.reset();
    EXPECT_EQ(std::string(moved.data(), moved.size()), itemText(1, 100)) << "an item did not outlive its store";
  }
  EXPECT_EQ(std::string(copy.data(), copy.size()), itemText(1, 100));
  EXPECT_EQ(std::string(large.data(), large.size()), itemText(2, 300));
}

// What a session keeps for long, a full scrollback and a ring of compressed
// blocks, is not taken from the heap of the thread that parsed or
// compressed it (where it sat among that thread's short-lived allocations
// and held their room after a flood): a larger scrollback or ring takes
// hardly any more heap.
TEST(FifoStore, AScrollbackAndARingKeepTheirBytesOffTheHeap) {
  std::string log;
  for (int i = 0; log.size() < (6u << 20); i++)
    log += "2026-12-17T09:00:00." + std::to_string(i % 1000) + "Z \x1b[32mINFO \x1b[0m \x1b[35mapi.handler\x1b[0m " +
           "request served \x1b[36mpath\x1b[0m=/api/v1/items/" + std::to_string(i * 7919 % 100000) +
           " \x1b[36mstatus\x1b[0m=200 \x1b[36mms\x1b[0m=" + std::to_string(i % 900) + "\r\n";
  const auto heapInUse = [] { return mallinfo2().uordblks; };

  // The heap a scrollback of `lines` full of the log takes.
  auto scrollbackHeap = [&](size_t lines) {
    const size_t before = heapInUse();
    term::Emulator emu(200, 30, lines);
    for (size_t at = 0; at < log.size(); at += 64 * 1024) (void)emu.write(std::string_view(log).substr(at, 64 * 1024));
    EXPECT_EQ(emu.scrollbackLen(), lines);
    return heapInUse() - before;
  };
  const size_t perLine = (scrollbackHeap(5000) - scrollbackHeap(1000)) / 4000;
  EXPECT_LT(perLine, 24u) << "each scrollback line took " << perLine << " bytes of heap";

  // The heap a ring of `cap` takes, and what its blocks hold.
  auto ringHeap = [&](size_t cap, size_t* held) {
    const size_t before = heapInUse();
    term::OutputRing ring(cap);
    ring.append(log);
    ring.compressSealed(ring.sealedUntried());
    *held = ring.heldBytes();
    EXPECT_TRUE(ring.copy() == log.substr(log.size() - ring.size()));
    return heapInUse() - before;
  };
  size_t small = 0, large = 0;
  (void)ringHeap(256 * 1024, &small);  // the thread's compression context
  const size_t smallHeap = ringHeap(1u << 20, &small);
  const size_t largeHeap = ringHeap(4u << 20, &large);
  ASSERT_GT(large, small);
  EXPECT_LT(largeHeap - std::min(largeHeap, smallHeap), (large - small) / 4)
      << "the ring's " << large - small << " more bytes took " << largeHeap - smallHeap << " more bytes of heap";
}
