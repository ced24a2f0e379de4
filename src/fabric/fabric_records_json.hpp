#pragma once
#include <vector>
// The JSON forms of the fabric's records in answers, in their fields' order.
#include "fabric/fabric_store.hpp"
#include "util/json_fwd.hpp"

namespace fabric {

ordered_json appJSON(const fabricApp& a);
// The stored record; "token_hash" is present (callers empty it first).
ordered_json grantJSON(const fabricGrant& g);
// The owner's list item: no token hash, "revoked" always present.
ordered_json grantListItemJSON(const fabricGrant& g);
ordered_json taskJSON(const fabricTask& t);
// The tasks as a JSON array, in the order given.
ordered_json tasksJSON(const std::vector<fabricTask>& tasks);
ordered_json evidenceJSON(const fabricEvidence& e);
// The admin list item: no payload, result or evidence.
ordered_json taskAdminItemJSON(const fabricTask& t);

}  // namespace fabric
