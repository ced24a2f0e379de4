#pragma once
// Tasks and evidence as the store holds them: every field of a record back
// to back in one allocation. A store of a hundred thousand tasks would spend
// more on a dozen separate strings per task (their headers, their heap
// blocks) than on the text they hold. A held record never changes: a change
// builds a new one, so a compaction can write records out after the store's
// lock is released, and a failed write simply drops the new one.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fabric/fabric_store.hpp"

namespace fabric {

// The hash of an app's idempotency key, by which the store finds its
// records (kept with each record: an index built over a hundred thousand
// of them then reads no record).
uint64_t keyHash(std::string_view appID, std::string_view key);

// Strings packed into one block: a count, where each ends, then the bytes.
class packedFields {
 public:
  packedFields() = default;
  // `fixed` then `tail`, in order. Throws std::length_error past 4 GiB.
  packedFields(std::initializer_list<std::string_view> fixed, const std::vector<std::string>& tail);
  packedFields(std::span<const std::string_view> fixed, std::span<const std::string_view> tail);

  size_t count() const { return buf_ ? word(0) : 0; }
  std::string_view operator[](size_t i) const;

 private:
  template <class Fixed, class Tail>
  void pack(const Fixed& fixed, const Tail& tail);
  uint32_t word(size_t i) const;
  std::unique_ptr<char[]> buf_;
};

class packedTask {
 public:
  enum Field : uint8_t {
    ID,
    AppID,
    Type,
    Target,
    Payload,
    Status,
    Result,
    RunID,
    IdempotencyKey,
    RequestSHA256,
    CreatedAt,
    UpdatedAt,
    kFixed
  };
  // The fields as views into text held elsewhere, by Field.
  using Views = std::array<std::string_view, kFixed>;

  explicit packedTask(const fabricTask& t);
  packedTask(const Views& fields, std::span<const std::string_view> evidenceIDs);
  fabricTask unpack() const;

  std::string_view id() const { return f_[ID]; }
  std::string_view appID() const { return f_[AppID]; }
  std::string_view type() const { return f_[Type]; }
  std::string_view target() const { return f_[Target]; }
  std::string_view payload() const { return f_[Payload]; }
  std::string_view status() const { return f_[Status]; }
  std::string_view result() const { return f_[Result]; }
  std::string_view runID() const { return f_[RunID]; }
  std::string_view idempotencyKey() const { return f_[IdempotencyKey]; }
  std::string_view requestSHA256() const { return f_[RequestSHA256]; }
  std::string_view createdAt() const { return f_[CreatedAt]; }
  std::string_view updatedAt() const { return f_[UpdatedAt]; }
  size_t evidenceCount() const { return f_.count() - kFixed; }
  std::string_view evidenceID(size_t i) const { return f_[kFixed + i]; }
  uint64_t keyHash() const { return keyHash_; }

  // The size of its text in the store file (what counts against its app).
  uint64_t fileBytes = 0;

 private:
  packedFields f_;
  uint64_t keyHash_;
};

class packedEvidence {
 public:
  enum Field : uint8_t { ID, AppID, TaskID, Kind, Payload, SHA256, IdempotencyKey, CreatedAt, kFixed };
  using Views = std::array<std::string_view, kFixed>;

  explicit packedEvidence(const fabricEvidence& e);
  explicit packedEvidence(const Views& fields);
  fabricEvidence unpack() const;

  std::string_view id() const { return f_[ID]; }
  std::string_view appID() const { return f_[AppID]; }
  std::string_view taskID() const { return f_[TaskID]; }
  std::string_view kind() const { return f_[Kind]; }
  std::string_view payload() const { return f_[Payload]; }
  std::string_view sha256() const { return f_[SHA256]; }
  std::string_view idempotencyKey() const { return f_[IdempotencyKey]; }
  std::string_view createdAt() const { return f_[CreatedAt]; }
  uint64_t keyHash() const { return keyHash_; }

  uint64_t fileBytes = 0;

 private:
  packedFields f_;
  uint64_t keyHash_;
};

using taskRecord = std::shared_ptr<const packedTask>;
using evidenceRecord = std::shared_ptr<const packedEvidence>;

}  // namespace fabric
