#pragma once
// Companion task envelopes: a signed token that names the harness, workspace,
// task and limits of an agent run for one device. The signing key is made per
// process and never leaves memory.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace runs {

struct trevaskTaskPolicy {
  bool WorkspaceRead = false, WorkspaceWrite = false, Network = false, Destructive = false, External = false;
  int64_t MaxMinutes = 0;
  std::string ApprovalMode;
};

struct trevaskTaskEnvelope {
  int64_t V = 0;
  std::string HarnessID, Title, Workspace, Task, Model, Effort, Risk;
  trevaskTaskPolicy Policy;
  std::string Owner;
  int64_t IssuedUnix = 0, ExpiryUnix = 0;
  std::string Nonce;
};

inline constexpr size_t kEnvelopePayloadMax = 32768;

// The owner value of a bearer token: SHA-256 of its text, lower-case hex.
std::string trevaskTaskOwner(std::string_view token);
// Verifies an envelope for the device whose owner value is `owner`, at Unix
// time `now`. The error is one of the fixed messages; callers answer every
// one the same way. A signature that verified once is refused ("envelope
// already used") until its envelope expires.
util::Result<trevaskTaskEnvelope> verifyTrevaskTaskEnvelope(std::string_view token, std::string_view owner,
                                                            int64_t now);
// The authorization preface followed by the envelope's task.
std::string taskWithTrevaskPolicy(const trevaskTaskEnvelope& e);
// "1h30m0s" for 90.
std::string minutesDuration(int64_t minutes);

// Tests only: signs `payload` with this process's task key.
std::string signTrevaskEnvelopeForTest(std::string_view payload);
// Tests only: forgets the used signatures.
void resetTrevaskReplayForTest();

}  // namespace runs
