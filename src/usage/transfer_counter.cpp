// Bytes moved through the file routes, per device and UTC month, kept in
// "transfer_usage.json". Months are never pruned.
#include <map>

#include <nlohmann/json.hpp>

#include "usage/counter_file.hpp"
#include "usage/tokens.hpp"
#include "usage/usage.hpp"

namespace usage {
namespace {

struct TransferState {
  CounterFile file{"transfer_usage.json", std::chrono::seconds(30)};
  // Device id, then month key, to that month's byte counts.
  std::map<std::string, std::map<std::string, transferMonth>> byDevice;  // under file.mu
};

TransferState& state() {
  static TransferState* s = new TransferState();  // flusher threads outlive main
  return *s;
}

// A missing or non-integer member reads as 0, and an unsigned value beyond INT64_MAX is capped, so
// the cast cannot turn it negative.
int64_t count(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return (int64_t)std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX);
  return it->get<int64_t>();
}

// The file's counts replace what the map holds rather than adding to it. Takes no lock itself, so
// it relies on file.mu being held around the call. A device with no month object gets no entry.
void install(const json& doc) {
  auto& m = state().byDevice;
  m.clear();
  for (auto d = doc.begin(); d != doc.end(); ++d) {
    if (!d->is_object()) continue;
    for (auto mo = d->begin(); mo != d->end(); ++mo)
      if (mo->is_object()) m[d.key()][mo.key()] = transferMonth{count(*mo, "up"), count(*mo, "down")};
  }
}

json encode() {
  json out = json::object();
  for (const auto& [device, months] : state().byDevice) {
    json d = json::object();
    for (const auto& [month, t] : months) d[month] = json{{"up", t.up}, {"down", t.down}};
    out[device] = std::move(d);
  }
  return out;
}

}  // namespace

void countTransfer(std::string_view device, bool up, int64_t n) {
  if (n <= 0) return;
  std::string month = transferMonthKey(util::now());
  std::string key = device.empty() ? std::string("local") : std::string(device);
  TransferState& s = state();
  std::lock_guard lk(s.file.mu);
  // The first transfer of a device or month creates its entry here, starting from zero.
  transferMonth& t = s.byDevice[key][month];
  (up ? t.up : t.down) = satAdd(up ? t.up : t.down, n);
  // Marked under the same lock as the change, so that the count and its pending write go together.
  s.file.markChangedLocked();
}

TransferSnapshot transferUsageSnapshot() {
  std::string month = transferMonthKey(util::now());
  TransferSnapshot snap;
  TransferState& s = state();
  std::lock_guard lk(s.file.mu);
  for (const auto& [device, months] : s.byDevice) {
    // Looked up with find, since operator[] would add empty months to the stored map. A device
    // with only older months is left out of the snapshot.
    auto it = months.find(month);
    if (it == months.end()) continue;
    snap.byKey[device] = it->second;
    snap.up = satAdd(snap.up, it->second.up);
    snap.down = satAdd(snap.down, it->second.down);
  }
  return snap;
}

void startTransferUsageFlusher() { state().file.startFlusher(install, encode); }
bool persistTransferUsage() { return state().file.persist(encode); }

void resetTransferUsageForTest() {
  TransferState& s = state();
  // Held over both steps, so no transfer can be counted between clearing the map and resetting the
  // file's state.
  std::lock_guard lk(s.file.mu);
  s.byDevice.clear();
  s.file.resetLocked();
}

}  // namespace usage
