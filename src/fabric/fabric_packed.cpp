/*
 * Keeps a record's strings in a single allocation: a count, the end offset of each string, then
 * their bytes. pack writes that layout, and word and operator[] read it back as views into the
 * buffer. packedTask and packedEvidence put a record's fields on top, with a hash of app id and
 * idempotency key, and unpack copies them out into an ordinary record.
 */
#include "fabric/fabric_packed.hpp"

#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

namespace fabric {

// Mixes the two hashes unevenly, so swapping app id and key generally changes the result.
// Different pairs can still collide, so equal hashes do not prove equal keys. std::hash may differ
// between builds, so the value belongs in memory only.
uint64_t keyHash(std::string_view appID, std::string_view key) {
  uint64_t h = std::hash<std::string_view>{}(appID);
  return h ^ (std::hash<std::string_view>{}(key) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

packedFields::packedFields(std::initializer_list<std::string_view> fixed, const std::vector<std::string>& tail) {
  pack(fixed, tail);
}

packedFields::packedFields(std::span<const std::string_view> fixed, std::span<const std::string_view> tail) {
  pack(fixed, tail);
}

template <class Fixed, class Tail>
void packedFields::pack(const Fixed& fixed, const Tail& tail) {
  const size_t n = fixed.size() + tail.size();
  size_t bytes = 0;
  for (auto s : fixed) bytes += s.size();
  for (const auto& s : tail) bytes += s.size();
  // Count and offsets are stored in 32 bits, so a larger record is refused before anything is
  // narrowed or allocated.
  if (bytes > std::numeric_limits<uint32_t>::max() || n > std::numeric_limits<uint32_t>::max())
    throw std::length_error("record too large");
  // For "ab", "" and "cde" the head is 4 * (1 + 3) = 16 bytes holding 3, 2, 2, 5, followed by
  // "abcde".
  const size_t head = 4 * (1 + n);
  buf_ = std::make_unique_for_overwrite<char[]>(head + bytes);
  char* p = buf_.get();
  auto put = [&](size_t i, uint32_t v) { std::memcpy(p + 4 * i, &v, 4); };
  put(0, uint32_t(n));
  size_t at = 0, i = 0;
  auto add = [&](std::string_view s) {
    // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!s.empty()) std::memcpy(p + head + at, s.data(), s.size());
    at += s.size();
    put(1 + i++, uint32_t(at));
  };
  for (auto s : fixed) add(s);
  for (const auto& s : tail) add(s);
}

uint32_t packedFields::word(size_t i) const {
  uint32_t v;
  std::memcpy(&v, buf_.get() + 4 * i, 4);
  return v;
}

std::string_view packedFields::operator[](size_t i) const {
  const size_t n = word(0);
  // A string begins where the one before it ends. The first needs its own case, because word 0 is
  // the count. The index is not checked and must be below that count.
  const uint32_t begin = i ? word(i) : 0, end = word(1 + i);
  return {buf_.get() + 4 * (1 + n) + begin, end - begin};
}

packedTask::packedTask(const fabricTask& t)
    : f_({t.ID, t.AppID, t.Type, t.Target, t.Payload, t.Status, t.Result, t.RunID, t.IdempotencyKey, t.RequestSHA256,
          t.CreatedAt, t.UpdatedAt},
         t.EvidenceIDs),
      keyHash_(fabric::keyHash(t.AppID, t.IdempotencyKey)) {}

// The views are copied into the buffer, so what they point at need only last until the constructor
// returns. Fields must come in the same order as in the constructor above.
packedTask::packedTask(const Views& fields, std::span<const std::string_view> evidenceIDs)
    : f_(std::span<const std::string_view>(fields), evidenceIDs),
      keyHash_(fabric::keyHash(fields[AppID], fields[IdempotencyKey])) {}

fabricTask packedTask::unpack() const {
  // Filled by position; the empty braces hold the place of EvidenceIDs, which are stored last in
  // the packed form and added below.
  fabricTask t{
      std::string(id()),       std::string(appID()),          std::string(type()),          std::string(target()),
      std::string(payload()),  std::string(status()),         std::string(result()),        {},
      std::string(runID()),    std::string(idempotencyKey()), std::string(requestSHA256()), std::string(createdAt()),
      std::string(updatedAt())};
  t.EvidenceIDs.reserve(evidenceCount());
  for (size_t i = 0; i < evidenceCount(); ++i) t.EvidenceIDs.emplace_back(evidenceID(i));
  return t;
}

packedEvidence::packedEvidence(const fabricEvidence& e)
    : f_({e.ID, e.AppID, e.TaskID, e.Kind, e.Payload, e.SHA256, e.IdempotencyKey, e.CreatedAt}, {}),
      keyHash_(fabric::keyHash(e.AppID, e.IdempotencyKey)) {}

packedEvidence::packedEvidence(const Views& fields)
    : f_(std::span<const std::string_view>(fields), {}),
      keyHash_(fabric::keyHash(fields[AppID], fields[IdempotencyKey])) {}

fabricEvidence packedEvidence::unpack() const {
  return fabricEvidence{
      std::string(id()),      std::string(appID()),  std::string(taskID()),         std::string(kind()),
      std::string(payload()), std::string(sha256()), std::string(idempotencyKey()), std::string(createdAt())};
}

}  // namespace fabric
