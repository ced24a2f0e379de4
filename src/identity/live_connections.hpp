#pragma once
// The long-lived connections of device tokens (terminal attaches, and any
// other stream that authenticates with a device token), by device. When a
// device loses its token (revoked, revoked by itself, pruned, swept, or its
// token replaced by another process) every connection it holds is ended
// with close status 1008, so a revoked phone cannot keep typing.
//
// In-process revocations call closeDevice at once; a watcher also re-checks
// the registry every few seconds while connections are live, which catches
// changes made by another process (the `devices` command).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace identity {

class IdentityStore;

class LiveConnections {
 public:
  // Ends one connection; must not block for long (it runs on a thread of
  // the registry's, never on the revoking request's).
  using Closer = std::function<void(int code, const std::string& reason)>;

  // Registers a connection made with the device's token (its SHA-256 digest,
  // as `registry` stores it), checked against that registry from then on.
  // The returned handle unregisters it.
  uint64_t add(std::shared_ptr<IdentityStore> registry, const std::string& deviceID, const std::string& tokenDigest,
               Closer close);
  void remove(uint64_t handle);

  // Ends every connection of the device (status 1008) without waiting.
  void closeDevice(const std::string& deviceID);
  void closeDevices(const std::vector<std::string>& ids);

  // One pass of the watcher: ends the connections whose device is gone from
  // their registry, revoked, or holds another token now. Returns how many it ended.
  size_t recheck();

  size_t count(const std::string& deviceID) const;
  size_t size() const;

  // The watcher's period (tests shorten it).
  void setRecheckInterval(std::chrono::milliseconds every);
  // Waits until no closer is still running (what they held is let go);
  // false when `limit` passed first. Tests call it before the connections'
  // loops go away.
  bool waitClosers(std::chrono::milliseconds limit);
};

// The process's table.
LiveConnections& liveConnections();

inline constexpr int kRevokedCloseCode = 1008;
inline constexpr const char* kRevokedCloseReason = "device revoked";

}  // namespace identity
