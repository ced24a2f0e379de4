/*
 * Decides which apps the gateway recognises and which task types each may submit, from one fixed
 * table. Both the header check and the task check look ids up in normalised form, so a development
 * build has the same rights as its release build.
 */
#include "fabric/gateway_apps.hpp"

#include <map>
#include <set>

#include "util/strings.hpp"

namespace fabric {

namespace {

// Built once, on the first call, and only read afterwards, so callers need no lock.
const std::map<std::string, std::set<std::string>, std::less<>>& gatewayAppTaskTypes() {
  static const std::map<std::string, std::set<std::string>, std::less<>> table = [] {
    std::map<std::string, std::set<std::string>, std::less<>> t;
    const std::set<std::string> research{"research.bundle", "harness.run"};
    const std::set<std::string> companion{"workspace.sync", "workspace.handoff", "harness.run"};
    for (const char* id :
         {"com.tarvik.ustrel", "com.tarvik.ustrel.ios", "com.tarvik.ustrel.android", "com.tarvik.ustrel.desktop"})
      t.emplace(id, research);
    for (const char* id : {"com.tarvik.trevask", "com.tarvik.trevask.ios", "com.tarvik.trevask.android"})
      t.emplace(id, companion);
    return t;
  }();
  return table;
}

}  // namespace

// " Com.Tarvik.Trevask.dev " becomes "com.tarvik.trevask"; a second ".dev" before the last would
// stay and miss the table.
std::string normalizeGatewayAppID(std::string_view id) {
  std::string s = util::toLower(util::trimSpace(id));
  if (s.size() >= 4 && s.compare(s.size() - 4, 4, ".dev") == 0) s.resize(s.size() - 4);
  return s;
}

util::Result<std::string> gatewayAppID(const net::Request& r) {
  std::string id = util::toLower(util::trimSpace(r.headers.get("X-Tarvik-App-ID")));
  if (!gatewayAppTaskTypes().count(normalizeGatewayAppID(id))) return util::fail("unrecognized ecosystem app");
  return id;
}

// An unknown app is refused whatever the type.
bool gatewayTaskAllowed(std::string_view appID, std::string_view taskType) {
  auto it = gatewayAppTaskTypes().find(normalizeGatewayAppID(appID));
  if (it == gatewayAppTaskTypes().end()) return false;
  return it->second.count(util::toLower(util::trimSpace(taskType))) > 0;
}

}  // namespace fabric
