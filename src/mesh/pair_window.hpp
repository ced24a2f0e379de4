#pragma once
// The local pairing window: a short-lived file holding the one pairing code a
// phone may claim at this PC, its expiry, the failed claims so far and the
// key of the phone that claimed it. Shared by the pairing routes and the
// pair commands, which run in other processes.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "util/clock.hpp"
#include "util/result.hpp"

namespace mesh {

struct pairWindow {
  std::string Code;
  int64_t Expires = 0;  // Unix seconds; the window is open through this second
  int Fails = 0;
  std::string ClaimedPub;  // standard base64 Ed25519 key; "" when unclaimed
  // The device the claimed key registered as: a re-claim re-pairs that
  // device, never another one that happens to hold the same public key.
  std::string ClaimedDevice;
};

// QUORVEL_BETA_PAIR_WINDOW, else "pair_window.json" in the base state directory.
std::string pairWindowPath();
// {"code","expires","fails"[,"claimed_pub"][,"claimed_device"]} in that order.
std::string encodePairWindow(const pairWindow& w);

// Opens a new window (no failures, no claimed key) that ends `duration` from
// now, replacing any earlier one.
util::Status armPairWindow(const std::string& code, std::chrono::seconds duration);
// The open window, or nothing (missing, undecodable, empty code, expired).
std::optional<pairWindow> readPairWindow();
std::optional<pairWindow> readPairWindow(util::WallTime now);
// Rewrites the file as given; failures are ignored.
void writePairWindow(const pairWindow& w);
// Removes the file; failures (a missing file too) are ignored.
void consumePairWindow();

// The in-process lock around every read-modify-write of the window.
std::mutex& pairWindowMutex();

}  // namespace mesh
