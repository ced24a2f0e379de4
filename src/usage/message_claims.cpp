/*
 * Maps each 64-bit message key to an index into a list of holders, one per transcript path, and
 * each holder also lists the keys it took. A claim either is refused or moves the key to the
 * claimant and notes the loser's path for takeRobbed. A lost key stays in the loser's list, so the
 * key table alone decides who owns it. Methods named with Locked expect mu_ to be held already.
 * Saving runs encode, an atomic write and then markSaved; loading rebuilds the whole state through
 * decode.
 */
#include "usage/message_claims.hpp"

#include <algorithm>
#include <tuple>

#include <simdjson.h>

#include "usage/text_parts.hpp"
#include "usage/usage_cache.hpp"
#include "usage/watermark.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/statepaths.hpp"
#include "util/store_file.hpp"
#include "util/strings.hpp"

namespace usage {

uint64_t messageClaims::keyOf(std::string_view messageID, std::string_view requestID) {
  uint64_t h = fnv1a64(messageID);
  // The zero byte keeps the ids apart: without it "ab" with "c" would hash like "a" with "bc". Its
  // length is given because a view made from the literal alone would be empty.
  h = fnv1a64(std::string_view("\0", 1), h);
  return fnv1a64(requestID, h);
}

messageClaims::messageClaims(messageClaims&& o) noexcept { *this = std::move(o); }

messageClaims& messageClaims::operator=(messageClaims&& o) noexcept {
  if (this == &o) return *this;
  // Takes both locks without deadlock even when two threads move in opposite directions. The self
  // check must come first, since locking one mutex twice is undefined. The mutexes themselves stay
  // where they are.
  std::scoped_lock lk(mu_, o.mu_);
  owner_ = std::move(o.owner_);
  holders_ = std::move(o.holders_);
  byPath_ = std::move(o.byPath_);
  robbed_ = std::move(o.robbed_);
  clock_ = o.clock_;
  version_ = o.version_;
  savedVersion_ = o.savedVersion_;
  return *this;
}

// A path that already has a holder keeps the rank of its first claim; `rank` is used only for a
// new one.
uint32_t messageClaims::holderLocked(const std::string& path, int64_t rank) {
  if (auto it = byPath_.find(path); it != byPath_.end()) return it->second;
  // Freed slots are reused and never removed, because owner_ stores indices into this vector.
  uint32_t i = 0;
  while (i < holders_.size() && !holders_[i].path.empty()) ++i;
  if (i == holders_.size()) holders_.emplace_back();
  holders_[i] = holder{path, rank, {}, 0};
  byPath_[path] = i;
  return i;
}

template <class F>
void messageClaims::eachOwnedLocked(uint32_t h, F f) const {
  const holder& held = holders_[h];
  if (held.lost == 0) {
    for (uint64_t k : held.keys) f(k);
    return;
  }
  // A listed key may now belong to another holder, or to none if that holder was dropped since.
  for (uint64_t k : held.keys)
    if (const uint32_t* at = owner_.find(k); at && *at == h) f(k);
}

void messageClaims::dropLocked(uint32_t h) {
  // The keys are gathered first so that owner_ is not changed while eachOwnedLocked looks keys up
  // in it.
  std::vector<uint64_t> mine;
  eachOwnedLocked(h, [&](uint64_t k) { mine.push_back(k); });
  for (uint64_t k : mine) owner_.erase(k);
  byPath_.erase(holders_[h].path);
  holders_[h] = holder{};
}

bool messageClaims::claim(uint64_t key, const std::string& path, int64_t rank) {
  std::lock_guard lk(mu_);
  uint32_t self = holderOfLocked(path);
  return claimLocked(key, path, rank, self);
}

void messageClaims::claimEach(std::span<const uint64_t> keys, const std::string& path, int64_t rank,
                              std::vector<char>& won) {
  won.resize(keys.size());
  std::lock_guard lk(mu_);
  // One lookup serves the whole batch: claimLocked fills in `self` on the first win. A key
  // repeated in `keys` then wins again, as already held.
  uint32_t self = holderOfLocked(path);
  for (size_t i = 0; i < keys.size(); ++i) won[i] = claimLocked(keys[i], path, rank, self);
}

uint32_t messageClaims::holderOfLocked(const std::string& path) const {
  auto it = byPath_.find(path);
  return it == byPath_.end() ? kNoHolder : it->second;
}

bool messageClaims::claimLocked(uint64_t key, const std::string& path, int64_t rank, uint32_t& self) {
  uint32_t* at = owner_.find(key);
  if (at) {
    if (*at == self) return true;
    // The older file keeps it.
    const holder& cur = holders_[*at];
    // Rank decides, then path: a holder ranked 100 keeps its key from a claimant ranked 200, and
    // at equal ranks "a" keeps it from "b".
    if (std::tie(cur.rank, cur.path) < std::tie(rank, path)) return false;
  }
  // Made only once the claim is sure to win, so a refused path leaves no empty holder. This may
  // grow holders_, so references into it are taken afterwards.
  if (self == kNoHolder) self = holderLocked(path, rank);
  const uint32_t h = self;
  if (at) {
    holder& from = holders_[*at];
    robbed_.push_back(from.path);
    // The key is not searched for in the old list; a nonzero count makes eachOwnedLocked check
    // each listed key against owner_ instead.
    ++from.lost;
    *at = h;
  } else {
    owner_.emplace(key, h);
  }
  holders_[h].keys.push_back(key);
  holders_[h].touched = ++clock_;
  ++version_;
  return true;
}

std::vector<std::string> messageClaims::takeRobbed() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out = std::move(robbed_);
  // A moved-from vector has unspecified contents, so it is emptied explicitly.
  robbed_.clear();
  // A path is noted once per lost key; sorting puts the repeats together for unique, so b, a, b
  // becomes a, b.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

size_t messageClaims::release(const std::string& path) {
  std::lock_guard lk(mu_);
  auto it = byPath_.find(path);
  if (it == byPath_.end()) return 0;
  size_t n = 0;
  eachOwnedLocked(it->second, [&](uint64_t) { ++n; });
  dropLocked(it->second);
  ++version_;
  return n;
}

std::vector<std::string> messageClaims::holders() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  out.reserve(byPath_.size());
  for (const auto& [path, _] : byPath_) out.push_back(path);
  return out;
}

size_t messageClaims::size() const {
  std::lock_guard lk(mu_);
  return owner_.size();
}

void messageClaims::trim(size_t maxKeys) {
  std::lock_guard lk(mu_);
  if (owner_.size() <= maxKeys) return;
  std::vector<uint32_t> order;
  for (const auto& [_, i] : byPath_) order.push_back(i);
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return holders_[a].touched < holders_[b].touched; });
  // Down to nine tenths, so that the next few claims do not trim again.
  const size_t target = maxKeys - maxKeys / 10;
  // Holders go whole, so the table may end below the target: with a cap of 1,000,000, dropping
  // stops at the first count of 900,000 or less.
  for (uint32_t i : order) {
    if (owner_.size() <= target) break;
    dropLocked(i);
  }
  ++version_;
}

bool messageClaims::dirty() const {
  std::lock_guard lk(mu_);
  return version_ != savedVersion_;
}

void messageClaims::markSaved(uint64_t version) {
  std::lock_guard lk(mu_);
  // When two saves overlap, the older one may finish last; the maximum keeps it from moving the
  // mark back.
  savedVersion_ = std::max(savedVersion_, version);
}

std::string messageClaims::encode(uint64_t* version) const {
  std::lock_guard lk(mu_);
  if (version) *version = version_;
  std::vector<uint32_t> order;
  for (const auto& [_, i] : byPath_) order.push_back(i);
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return holders_[a].touched < holders_[b].touched; });
  // Each holder as `,"path":{...}`; the first comma goes. The claims of a
  // first rebuild (thousands of files) are written in parts on several
  // threads, which only read while this one holds the lock.
  auto writeHolders = [&](size_t from, size_t to, std::string& out) {
    std::string raw;
    for (size_t n = from; n < to; ++n) {
      const uint32_t i = order[n];
      raw.resize(holders_[i].keys.size() * 8);
      char* p = raw.data();
      eachOwnedLocked(i, [&](uint64_t k) {
        // Written lowest byte first whatever the machine's byte order; decode puts the bytes
        // together the same way.
        for (int b = 0; b < 8; ++b) *p++ = char((k >> (8 * b)) & 0xff);
      });
      raw.resize(size_t(p - raw.data()));
      // A holder that has lost all its keys is left out of the file.
      if (raw.empty()) continue;
      out += ',';
      out += util::jsonQuote(holders_[i].path);
      out += R"(:{"rank":)" + std::to_string(holders_[i].rank) + R"(,"keys":")" + util::base64Encode(raw) + "\"}";
    }
  };
  constexpr size_t kPerPart = 256;
  // 1000 holders give 1000 / 256 = 3 parts if there are processors enough, and there are never
  // more than 4.
  const size_t parts = std::min<size_t>({usageProcessors(), 4, std::max<size_t>(1, order.size() / kPerPart)});
  std::string out = R"({"v":1,"files":{)";
  const size_t head = out.size();
  appendInParts(out, parts, [&](size_t part, std::string& text) {
    // Neighbouring parts share a bound, so no holder is skipped or written twice: 1000 in 3 parts
    // splits at 333 and 666.
    writeHolders(order.size() * part / parts, order.size() * (part + 1) / parts, text);
  });
  if (out.size() > head) out.erase(head, 1);
  out += "}}";
  return out;
}

std::optional<messageClaims> messageClaims::decode(std::string_view text) {
  simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  std::ignore = parser.allocate(padded.size(), util::kJsonMaxDepth);  // nesting as any outside JSON
  simdjson::dom::object doc, files;
  int64_t v = 0;
  // Each get yields an error code that is nonzero on failure, so the chain stops at the first
  // member that is missing or of the wrong type.
  if (parser.parse(padded).get_object().get(doc) || doc["v"].get_int64().get(v) || v != 1 ||
      doc["files"].get_object().get(files))
    return std::nullopt;
  messageClaims c;
  for (auto [path, entry] : files) {
    simdjson::dom::object e;
    int64_t rank = 0;
    std::string_view b64;
    if (entry.get_object().get(e) || e["rank"].get_int64().get(rank) || e["keys"].get_string().get(b64))
      return std::nullopt;
    auto raw = util::base64Decode(b64);
    if (!raw || raw->size() % 8 != 0) return std::nullopt;
    uint32_t h = c.holderLocked(std::string(path), rank);
    // Entries are stored longest ago first, so counting up restores their order for trim, though
    // not the old counter values.
    c.holders_[h].touched = ++c.clock_;
    for (size_t k = 0; k + 8 <= raw->size(); k += 8) {
      uint64_t key = 0;
      for (int b = 0; b < 8; ++b) key |= uint64_t((unsigned char)(*raw)[k + b]) << (8 * b);
      // A key twice in the file: the first holder keeps it.
      if (c.owner_.emplace(key, h).second) c.holders_[h].keys.push_back(key);
    }
  }
  // Both versions are still 0, so freshly loaded claims are not dirty.
  return c;
}

std::string usageClaimsPath() { return util::joinPath(util::baseStateDir(), "usage_claims.json"); }

std::optional<messageClaims> loadMessageClaims(const std::string& path) {
  // A damaged file is set aside like every store's; the claims are then
  // rebuilt by a full scan.
  std::optional<messageClaims> out;
  auto st = util::loadStore(path, "usage claims", 1u << 30, [&](std::string_view bytes) -> std::string {
    out = messageClaims::decode(bytes);
    return out ? "" : "not a claims document";
  });
  if (st != util::StoreLoad::Loaded) return std::nullopt;
  return out;
}

bool persistMessageClaims(messageClaims& c) {
  if (!c.dirty()) return true;
  uint64_t version = 0;
  // The version is read under the same lock as the text. Claims made during the write raise it
  // further and stay dirty, and a failed write marks nothing, so the next call tries again.
  std::string text = c.encode(&version);
  if (!util::writeFileAtomic(usageClaimsPath(), text, 0600)) return false;
  c.markSaved(version);
  return true;
}

}  // namespace usage
