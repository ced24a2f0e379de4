#pragma once
// The attention event: one thing that should reach the owner's eye (an
// approval request, a question or reply seen on a screen, a finished turn, an
// error, a device alert, a status note). Every part of the agent that writes
// or reads events uses this record and its JSON form.
#include <cstdint>
#include <string>

#include "util/json_fwd.hpp"

namespace notify {

struct Event {
  std::string ID;           // "<prefix>-<seq>"; empty only in "active" events
  std::string Session;      // session the event concerns; empty for global events
  std::string Type;         // "approval", "question", "reply", "done", ...
  std::string Summary;      // one line of human text
  std::string SessionName;  // display name of the session
  std::string Host;         // host name of the PC (reply and question events)
  std::string Created;      // RFC 3339 UTC, whole seconds
  bool Resolved = false;    // never reset once true
  std::string State;        // "waiting_approval" on approvals and questions
  std::string Tool;         // approval: the tool asking for permission
  std::string ArgPreview;   // approval: preview of the tool's arguments
  std::string Risk;         // approval: risk label ("high")
  int64_t Expires = 0;      // approval: Unix seconds; 0 = never
  std::string Decision;     // "approve", "deny" or "expired"
  std::string Kind;         // "device" on device approvals
  std::string DeviceID;     // device approvals: registry id
  std::string Room;         // reserved, never set
  std::string Origin;       // "active" events: origin of the change
  uint64_t Revision = 0;    // "active" events: new revision
  std::string Parent;       // sub-agent events: parent session
  std::string Agent;        // sub-agent events: sub-agent name
  std::string Provider;     // provider of the session's harness
  int Depth = 0;            // sub-agent events: nesting depth

  bool operator==(const Event&) const = default;
};

// The event's JSON object, keys in the record's order, the optional ones
// left out when empty, zero or false.
ordered_json eventJSON(const Event& e);
// Compact encoding of eventJSON ("<", ">", "&" escaped), no line feed.
std::string encodeEvent(const Event& e);

// The types that a finished turn or the user's own input makes obsolete.
bool isAttentionType(const std::string& type);

}  // namespace notify
