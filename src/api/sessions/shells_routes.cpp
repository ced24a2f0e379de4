/*
 * Answers two GET routes as JSON: one lists the shells, the other describes the host and repeats
 * that list under "shells". Both build the list afresh on each request; the host fields are
 * gathered in a key-sorted object and merged with the list just before writing.
 */
#include "api/sessions/shells_routes.hpp"

#include "net/reply.hpp"
#include "session/shells.hpp"
#include "util/json.hpp"

namespace api {
namespace {

ordered_json shellList() {
  ordered_json list = ordered_json::array();
  for (const auto& s : session::windowsShells()) list.push_back(session::shellInfoJSON(s));
  return list;
}

// `base` (keys sorted) with `key` holding `value`, keys still in byte order;
// the shell entries keep their own field order.
ordered_json withOrdered(const json& base, const std::string& key, ordered_json value) {
  json keys = base;
  // A null placeholder gives the key its sorted place, here "shells" between "runtime_version" and
  // "version"; the loop then puts the real value there. Invalid UTF-8 in the other values is
  // replaced in dump, which would otherwise throw.
  keys[key] = nullptr;
  ordered_json out = ordered_json::object();
  for (auto it = keys.begin(); it != keys.end(); ++it)
    out[it.key()] =
        it.key() == key ? value : ordered_json::parse(it.value().dump(-1, ' ', false, json::error_handler_t::replace));
  return out;
}

}  // namespace

void handleShells(net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "GET")) return;
  ordered_json out = ordered_json::object();
  out["shells"] = shellList();
  net::writeJSON(w, out);
}

void handleHostcaps(net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "GET")) return;
  json out = json::object();
  out["hostname"] = session::hostName();
  out["label"] = session::hostLabel();
  out["os"] = session::hostOS();
  out["arch"] = session::hostArch();
  out["version"] = session::osVersion();
  out["runtime_version"] = session::runtimeVersion();
  out["num_cpu"] = session::numCPU();
  out["pty"] = "pty";
  out["ai_clis"] = session::probeAICLIs();
  out["capabilities"] = session::capabilities();
  net::writeJSON(w, withOrdered(out, "shells", shellList()));
}

}  // namespace api
