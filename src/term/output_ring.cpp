#include "term/output_ring.hpp"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "util/env.hpp"
#include "util/strings.hpp"

namespace term {

namespace {
// Fast enough to keep up with a console at full speed on one core, and about
// 5x smaller on coloured logs.
constexpr int kZstdLevel = 1;

struct CctxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DctxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};
// Plain blocks are page blocks, mapped straight from the kernel and handed
// back to it. Every block is filled on the reading loop and freed on the
// parsing loop once compressed, about one per 64 KiB of output: taken from
// malloc, that churn left 64 KiB holes between the long-lived allocations
// of every loop's arena, resident memory the process never gave back.
static_assert(OutputRing::kBlockBytes == kPageBlockBytes);
}  // namespace

void OutputRing::PlainFree::operator()(char* p) const { givePageBlock(p); }

size_t ringMaxBytes() {
  auto v = util::parseInt(util::trimSpace(env::get("TARVIK_RING_BYTES")));
  if (!v) return kRingDefaultBytes;
  if (*v < int64_t(kRingMinBytes)) return kRingMinBytes;
  if (*v > int64_t(kRingMaxBytes)) return kRingMaxBytes;
  return size_t(*v);
}

OutputRing::OutputRing(size_t capacity) : cap_(std::max<size_t>(capacity, 1)) {}

void OutputRing::clear() {
  blocks_.clear();
  skip_ = 0;
  len_ = 0;
  unpacked_ = 0;
}

void OutputRing::assign(std::string_view data) {
  clear();
  append(data);
  // Not on a read path (a restore): compressed at once.
  compressSealed(unpacked_);
}

void OutputRing::append(std::string_view data) {
  if (data.empty()) return;
  if (data.size() >= cap_) {
    // Only the newest cap_ bytes survive: start over with them.
    clear();
    data = data.substr(data.size() - cap_);
  }
  while (!data.empty()) {
    if (blocks_.empty() || blocks_.back().len == kBlockBytes) {
      if (!blocks_.empty()) unpacked_++;  // the open block is sealed
      blocks_.emplace_back();
      blocks_.back().plain.reset(takePageBlock());
    }
    Block& b = blocks_.back();
    size_t n = std::min(data.size(), kBlockBytes - b.len);
    std::memcpy(b.plain.get() + b.len, data.data(), n);
    b.len += n;
    len_ += n;
    data.remove_prefix(n);
  }
  // Drop what fell out of the capacity: whole blocks, then a part of the
  // first one.
  while (len_ > cap_) {
    const size_t excess = len_ - cap_;
    Block& front = blocks_.front();
    const size_t avail = front.len - skip_;
    if (excess >= avail && blocks_.size() > 1) {
      if (!front.tried && front.packed.empty()) unpacked_ -= unpacked_ > 0;
      len_ -= avail;
      blocks_.pop_front();
      skip_ = 0;
    } else {
      skip_ += std::min(excess, avail);
      len_ -= std::min(excess, avail);
    }
  }
}

void OutputRing::readBlock(const Block& b, size_t from, size_t n, char* out) {
  if (n == 0) return;
  if (b.packed.empty()) {
    std::memcpy(out, b.plain.get() + from, n);
    return;
  }
  thread_local std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  thread_local std::unique_ptr<char[]> scratch(new char[kBlockBytes]);
  if (from == 0 && n == b.len) {
    size_t got = ZSTD_decompressDCtx(dctx.get(), out, n, b.packed.data(), b.packed.size());
    if (!ZSTD_isError(got) && got == n) return;
  } else {
    size_t got = ZSTD_decompressDCtx(dctx.get(), scratch.get(), kBlockBytes, b.packed.data(), b.packed.size());
    if (!ZSTD_isError(got) && got == b.len) {
      std::memcpy(out, scratch.get() + from, n);
      return;
    }
  }
  // Our own frames always decompress; anything else is memory corruption.
  throw std::runtime_error("output ring: a compressed block does not decompress");
}

std::string OutputRing::tail(size_t n) const {
  n = std::min(n, len_);
  std::string out;
  if (n == 0) return out;
  out.resize(n);
  // From the newest block backwards, each one's share of the tail.
  size_t left = n;
  for (size_t i = blocks_.size(); i-- > 0 && left > 0;) {
    const Block& b = blocks_[i];
    const size_t start = i == 0 ? skip_ : 0;
    const size_t take = std::min(left, b.len - start);
    left -= take;
    readBlock(b, b.len - take, take, out.data() + left);
  }
  return out;
}

size_t OutputRing::compressSealed(size_t maxBlocks) {
  if (unpacked_ == 0 || maxBlocks == 0) return 0;
  thread_local std::unique_ptr<ZSTD_CCtx, CctxFree> cctx(ZSTD_createCCtx());
  thread_local std::unique_ptr<char[]> scratch(new char[ZSTD_COMPRESSBOUND(kBlockBytes)]);
  size_t done = 0;
  for (size_t i = 0; i + 1 < blocks_.size() && done < maxBlocks; i++) {
    Block& b = blocks_[i];
    if (b.tried || !b.packed.empty()) continue;
    b.tried = true;
    unpacked_--;
    done++;
    size_t z =
        ZSTD_compressCCtx(cctx.get(), scratch.get(), ZSTD_COMPRESSBOUND(kBlockBytes), b.plain.get(), b.len, kZstdLevel);
    // Kept plain when compression fails or saves less than an eighth.
    if (ZSTD_isError(z) || z > b.len - b.len / 8) continue;
    b.packed.assign(scratch.get(), z, &packed_);
    b.plain.reset();
  }
  return done;
}

void OutputRing::releaseIdleMemory() {
  const StoreBytes* oldest = nullptr;
  for (const Block& b : blocks_) {
    if (b.packed.empty()) continue;
    oldest = &b.packed;
    break;
  }
  packed_.releaseIdle(oldest);
}

size_t OutputRing::heldBytes() const {
  size_t n = 0;
  for (const Block& b : blocks_) n += (b.plain ? kBlockBytes : 0) + b.packed.size();
  return n;
}

}  // namespace term
