#pragma once
// Attention events in the form agent clients read them, and the resume point
// of the event listing.
#include <string_view>
#include <vector>

#include "notify/event.hpp"
#include "util/json_fwd.hpp"

namespace runs {

// The AgentEvent object of a notifier event (session name, host, room,
// origin, revision and provider are not carried).
ordered_json agentEventJSON(const notify::Event& e);
// The events after `since`: an RFC 3339 time keeps events created in a later
// second (and those whose time does not parse); any other text is an event
// id, and the events after it are kept (none when no event has that id).
std::vector<notify::Event> eventsSince(const std::vector<notify::Event>& events, std::string_view since);

}  // namespace runs
