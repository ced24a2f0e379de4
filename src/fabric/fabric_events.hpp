#pragma once
// The fabric's event ring: the newest 512 contract decisions (accepted and
// refused) of one store, in memory only. Callers holding the store's lock
// may record events; nothing takes the store's lock while holding the
// ring's.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "util/json_fwd.hpp"

namespace fabric {

inline constexpr size_t kFabricRingSize = 512;

struct fabricEvent {
  uint64_t Seq = 0;
  std::string TraceID;
  std::string At;
  std::string Kind;
  std::string AppID;  // omitted when empty
  std::string Ref;    // omitted when empty
  bool OK = false;
  std::string Reason;  // omitted when empty
};

class fabricEvents {
 public:
  void emit(const std::string& kind, const std::string& appID, const std::string& ref, bool ok,
            const std::string& reason = "");
  // Newest first; `limit` outside 1..512 means 512; empty filters keep all.
  std::vector<fabricEvent> snapshot(const std::string& kind, const std::string& appID, bool failuresOnly,
                                    int64_t limit) const;
  // Events recorded since the store was made (also those overwritten).
  uint64_t emitted() const;

 private:
  mutable std::mutex mu_;
  std::array<fabricEvent, kFabricRingSize> slots_;
  uint64_t seq_ = 0;
};

ordered_json fabricEventJSON(const fabricEvent& e);

}  // namespace fabric
