#pragma once
// Control frames: the compact JSON texts a session puts on its control queues
// and the attach WebSocket sends as text messages. Every text value goes
// through the JSON string encoder, so control bytes and invalid UTF-8 in a
// state, model or submit id still give valid JSON.
#include <cstdint>
#include <string>
#include <string_view>

namespace session {

struct sessionAttachMeta;

// {"type":"turn","state":...,"revision":N}
std::string turnFrame(std::string_view state, uint64_t revision);
// {"type":"resize","cols":N,"rows":N}
std::string resizeFrame(int cols, int rows);
// {"type":"runtime","model":...,"effort":...,"revision":N,"epoch":...}
std::string runtimeFrame(std::string_view model, std::string_view effort, uint64_t revision, std::string_view epoch);
// {"type":"submit_ack","id":...,"status":"sent","pc_submit_ms":N}
std::string submitAckSentFrame(std::string_view id, int64_t pcSubmitMs);
// {"type":"submit_ack","id":...,"status":...} for "invalid" and "not_live".
std::string submitAckFrame(std::string_view id, std::string_view status);
// {"type":"attach","epoch":N,"seq":N,"provider":...,"altScreen":B,
//  "ringSeq":N,"resumed":B,"resumeSeq":N,"submitV":1}
std::string attachFrame(const sessionAttachMeta& m);
// {"type":"state","state":"connected"}
std::string stateConnectedFrame();
// {"type":"pong"}
std::string pongFrame();

// The process start time in Unix nanoseconds, base 36: the "epoch" of
// runtime frames. Fixed for the life of the process.
const std::string& runtimeEpoch();

}  // namespace session
