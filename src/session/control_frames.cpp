/*
 * Builds each control message as one complete JSON object by joining literal keys, quoted text and
 * formatted numbers. The builders keep no state and take no lock, so a caller passes in values it
 * has already read. Text is joined on outside the format strings, so a percent sign in it is never
 * read as a conversion.
 */
#include "session/control_frames.hpp"

#include "session/session.hpp"
#include "util/json.hpp"
#include "util/runtime_info.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace session {

namespace {
// Gives the bare JSON literals for a %s, so the flags go out as booleans and not as 1 or 0.
const char* tf(bool b) { return b ? "true" : "false"; }
}  // namespace

std::string turnFrame(std::string_view state, uint64_t revision) {
  // jsonQuote adds the surrounding quotes itself: state "busy" at revision 7 gives
  // {"type":"turn","state":"busy","revision":7}.
  return "{\"type\":\"turn\",\"state\":" + util::jsonQuote(state) +
         util::sprintf(",\"revision\":%llu}", (unsigned long long)revision);
}

std::string resizeFrame(int cols, int rows) {
  return util::sprintf("{\"type\":\"resize\",\"cols\":%d,\"rows\":%d}", cols, rows);
}

std::string runtimeFrame(std::string_view model, std::string_view effort, uint64_t revision, std::string_view epoch) {
  // The epoch is quoted text here, while attachFrame sends its own as a number.
  return "{\"type\":\"runtime\",\"model\":" + util::jsonQuote(model) + ",\"effort\":" + util::jsonQuote(effort) +
         util::sprintf(",\"revision\":%llu,\"epoch\":", (unsigned long long)revision) + util::jsonQuote(epoch) + "}";
}

std::string submitAckSentFrame(std::string_view id, int64_t pcSubmitMs) {
  return "{\"type\":\"submit_ack\",\"id\":" + util::jsonQuote(id) +
         util::sprintf(",\"status\":\"sent\",\"pc_submit_ms\":%lld}", (long long)pcSubmitMs);
}

std::string submitAckFrame(std::string_view id, std::string_view status) {
  return "{\"type\":\"submit_ack\",\"id\":" + util::jsonQuote(id) + ",\"status\":" + util::jsonQuote(status) + "}";
}

std::string attachFrame(const sessionAttachMeta& m) {
  // Some keys differ from their fields: gridSeq goes out as "seq", fromSeq as "resumeSeq".
  return util::sprintf("{\"type\":\"attach\",\"epoch\":%lld,\"seq\":%llu,\"provider\":", (long long)m.ptyEpoch,
                       (unsigned long long)m.gridSeq) +
         util::jsonQuote(m.provider) +
         util::sprintf(",\"altScreen\":%s,\"ringSeq\":%llu,\"resumed\":%s,\"resumeSeq\":%llu,\"submitV\":1}",
                       tf(m.altScreen), (unsigned long long)m.ringSeq, tf(m.resumed), (unsigned long long)m.fromSeq);
}

std::string stateConnectedFrame() { return "{\"type\":\"state\",\"state\":\"connected\"}"; }

std::string pongFrame() { return "{\"type\":\"pong\"}"; }

// The process-wide value fixed at start, so every area reports one epoch.
const std::string& runtimeEpoch() { return util::runtimeEpoch(); }

}  // namespace session
