/*
 * Turns an event record into its JSON object and text form, and sorts event types into those that
 * count as attention. Keys are inserted in a fixed order, which ordered_json preserves.
 */
#include "notify/event.hpp"

#include "util/json.hpp"

namespace notify {

ordered_json eventJSON(const Event& e) {
  ordered_json j = ordered_json::object();
  // Drops empty strings, whereas the keys assigned directly, such as "summary", are present even
  // when empty.
  auto opt = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  j["id"] = e.ID;
  j["session"] = e.Session;
  j["type"] = e.Type;
  j["summary"] = e.Summary;
  opt("session_name", e.SessionName);
  opt("host", e.Host);
  j["created"] = e.Created;
  if (e.Resolved) j["resolved"] = true;
  opt("state", e.State);
  opt("tool", e.Tool);
  opt("arg_preview", e.ArgPreview);
  opt("risk", e.Risk);
  if (e.Expires != 0) j["expires"] = e.Expires;
  opt("decision", e.Decision);
  opt("kind", e.Kind);
  opt("device_id", e.DeviceID);
  opt("room", e.Room);
  opt("origin", e.Origin);
  if (e.Revision != 0) j["revision"] = e.Revision;
  opt("parent", e.Parent);
  opt("agent", e.Agent);
  opt("provider", e.Provider);
  if (e.Depth != 0) j["depth"] = e.Depth;
  return j;
}

std::string encodeEvent(const Event& e) { return util::jsonEncode(eventJSON(e)); }

// "approval" is not in this list, so such an event gives false.
bool isAttentionType(const std::string& type) {
  return type == "info" || type == "reply" || type == "done" || type == "error" || type == "question";
}

}  // namespace notify
