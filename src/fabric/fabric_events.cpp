/*
 * Records decisions in a fixed ring, hands out filtered copies and turns an event into JSON. The
 * sequence counter both numbers the events and picks their slots, so one mutex guards counter and
 * slots together.
 */
#include "fabric/fabric_events.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"
#include "util/rand_token.hpp"
#include "util/timefmt.hpp"

namespace fabric {

void fabricEvents::emit(const std::string& kind, const std::string& appID, const std::string& ref, bool ok,
                        const std::string& reason) {
  std::lock_guard lk(mu_);
  uint64_t n = ++seq_;
  // Numbers start at 1, so event 513 lands in slot 0 and replaces event 1. The slot may hold that
  // older event, which is why every field below is assigned, even an empty reason.
  fabricEvent& e = slots_[(n - 1) % kFabricRingSize];
  // The trace id only labels the event (the sequence number places it), so a
  // failed random source leaves it as the bare prefix rather than losing the
  // event.
  e.Seq = n;
  e.TraceID = "fev_" + util::randToken(6);
  e.At = util::rfc3339(util::now());
  e.Kind = kind;
  e.AppID = appID;
  e.Ref = ref;
  e.OK = ok;
  e.Reason = reason;
}

std::vector<fabricEvent> fabricEvents::snapshot(const std::string& kind, const std::string& appID, bool failuresOnly,
                                                int64_t limit) const {
  std::vector<fabricEvent> copies;
  {
    std::lock_guard lk(mu_);
    uint64_t have = std::min<uint64_t>(seq_, kFabricRingSize);
    copies.reserve(have);
    // Walks back from the newest: with seq_ at 513 it reads slot 0 (event 513) first and slot 1
    // (event 2) last.
    for (uint64_t j = 0; j < have; ++j) copies.push_back(slots_[(seq_ - 1 - j) % kFabricRingSize]);
  }
  // The limit counts events that pass the filters, not events looked at.
  size_t eff = (limit >= 1 && limit <= (int64_t)kFabricRingSize) ? (size_t)limit : kFabricRingSize;
  std::vector<fabricEvent> out;
  for (auto& e : copies) {
    if (out.size() >= eff) break;
    if (!kind.empty() && e.Kind != kind) continue;
    if (!appID.empty() && e.AppID != appID) continue;
    if (failuresOnly && e.OK) continue;
    out.push_back(std::move(e));
  }
  return out;
}

uint64_t fabricEvents::emitted() const {
  std::lock_guard lk(mu_);
  return seq_;
}

ordered_json fabricEventJSON(const fabricEvent& e) {
  ordered_json j = ordered_json::object();
  j["seq"] = e.Seq;
  j["trace_id"] = e.TraceID;
  j["at"] = e.At;
  j["kind"] = e.Kind;
  if (!e.AppID.empty()) j["app_id"] = e.AppID;
  if (!e.Ref.empty()) j["ref"] = e.Ref;
  j["ok"] = e.OK;
  if (!e.Reason.empty()) j["reason"] = e.Reason;
  return j;
}

}  // namespace fabric
