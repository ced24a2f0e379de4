/*
 * Writes notifier events as JSON for clients and cuts an event list at the point a client has
 * already seen, keeping the order of the input.
 */
#include "runs/agent_events.hpp"

#include "util/json.hpp"
#include "util/timefmt.hpp"

namespace runs {

ordered_json agentEventJSON(const notify::Event& e) {
  ordered_json o;
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) o[k] = v;
  };
  o["id"] = e.ID;
  text("run_id", e.Session);
  o["type"] = e.Type;
  text("state", e.State);
  text("summary", e.Summary);
  text("tool", e.Tool);
  text("arg_preview", e.ArgPreview);
  text("risk", e.Risk);
  o["created"] = e.Created;
  if (e.Resolved) o["resolved"] = true;
  if (e.Expires) o["expires"] = e.Expires;
  text("decision", e.Decision);
  text("kind", e.Kind);
  text("device_id", e.DeviceID);
  text("parent", e.Parent);
  text("agent", e.Agent);
  if (e.Depth) o["depth"] = e.Depth;
  return o;
}

std::vector<notify::Event> eventsSince(const std::vector<notify::Event>& events, std::string_view since) {
  if (since.empty()) return events;
  std::vector<notify::Event> out;
  if (auto t = util::parseRFC3339(since)) {
    for (const auto& e : events) {
      auto c = util::parseRFC3339(e.Created);
      // An event created exactly at the given time counts as already seen and is dropped.
      if (c && *c <= *t) continue;
      out.push_back(e);
    }
    return out;
  }
  bool after = false;
  for (const auto& e : events) {
    // The flag is tested before the id is compared, so the event that matches is itself left out
    // and copying starts with the next one.
    if (after) out.push_back(e);
    else if (e.ID == since) after = true;
  }
  return out;
}

}  // namespace runs
