/*
 * Decides which task types exist, which scope each needs and whether a payload keeps its type's
 * contract. A payload must first be well-formed JSON; the normalised type then picks a checker,
 * which reads the members inside withObject so that a wrong member type comes back as a failed
 * status and not as an exception. The ID and URL predicates used by the checkers are exported as
 * well. No state is kept between calls, so they may come in any order.
 */
#include "fabric/fabric_contracts.hpp"

#include <nlohmann/json.hpp>

#include "fabric/fabric_json.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace fabric {

// The match is exact, so " Harness.Run " gets nullopt here although validateFabricTaskPayload
// accepts it. Scopes are not simply the type's name: research.bundle needs tasks.submit. A new
// type must be added both here and in validateFabricTaskPayload.
std::optional<std::string> fabricTaskScope(std::string_view type) {
  if (type == "harness.run") return "harness.run";
  if (type == "research.bundle") return "tasks.submit";
  if (type == "workspace.sync") return "workspaces.sync";
  if (type == "workspace.handoff") return "workspaces.handoff";
  return std::nullopt;
}

bool validFabricID(std::string_view s) {
  s = util::trimSpace(s);
  if (s.empty() || s.size() > 128) return false;
  // The explicit length 5 keeps the NUL in the set; built from the bare literal, the view would
  // end before it.
  return s.find_first_of(std::string_view("\\/\r\n\0", 5)) == std::string_view::npos;
}

bool validIdempotencyKey(std::string_view s) {
  s = util::trimSpace(s);
  if (s.size() < 8 || s.size() > 128) return false;
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool httpURLWithHost(std::string_view s) {
  // Unsigned, so that bytes from 0x80 up are not taken as negative and refused as control
  // characters.
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return false;
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme = util::toLower(s.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = s.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" ends the user part, so a name that itself contains "@" is not mistaken for the
  // host.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // A bracketed IPv6 host has colons of its own, so it is cut at "]" before a port is looked for.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else if (size_t c = host.rfind(':'); c != std::string_view::npos) {
    std::string_view port = host.substr(c + 1);
    for (char p : port)
      if (p < '0' || p > '9') return false;
    host = host.substr(0, c);
  }
  return !host.empty();
}

namespace {

using util::jint;
using util::jstr;

// Runs `check` over the decoded payload object; a payload that is not an
// object or whose members have the wrong types fails with `err`.
template <class F>
util::Status withObject(std::string_view payload, const std::string& err, F&& check) {
  try {
    auto doc = util::jsonRead(payload).value();
    if (!doc.is_object()) return util::fail(err);
    return check(doc);
  } catch (const std::exception&) { return util::fail(err); }
}

util::Status harnessRun(std::string_view payload) {
  const std::string err = "invalid harness.run payload";
  return withObject(payload, err, [&](const nlohmann::json& o) -> util::Status {
    std::string harness(util::trimSpace(jstr(o, "harness_id").value_or("")));
    std::string task(util::trimSpace(jstr(o, "task").value_or("")));
    // Read only so that a wrong type in an optional member fails the payload; the values are not
    // used.
    jstr(o, "model");
    jstr(o, "workspace");
    jstr(o, "title");
    if (harness.empty() || task.empty() || task.size() > 8192) return util::fail(err);
    return {};
  });
}

util::Status workspaceSync(std::string_view payload) {
  const std::string err = "invalid workspace.sync payload";
  // Kept outside the lambda so that a bad direction gets its own message, and only after the
  // schema and workspace checks have passed.
  std::string direction;
  auto s = withObject(payload, err, [&](const nlohmann::json& o) -> util::Status {
    std::string schema = jstr(o, "schema_version").value_or("");
    std::string ws = jstr(o, "workspace_id").value_or("");
    direction = jstr(o, "direction").value_or("");
    util::jbool(o, "include_config");
    if (schema != "1.0" || !validFabricID(ws)) return util::fail(err);
    return {};
  });
  if (!s) return s;
  if (direction != "push" && direction != "pull" && direction != "bidirectional")
    return util::fail("workspace.sync direction must be push, pull or bidirectional");
  return {};
}

// Works in two stages: shape and version problems give the schema message, then the limits are
// judged on the collected values. An absent max_steps counts as 0 and passes, while an absent
// query is empty and fails the bounds.
util::Status researchBundle(std::string_view payload) {
  const std::string schemaErr = "research.bundle schema_version must be 1.0";
  std::string query;
  std::vector<std::string> sources;
  int64_t maxSteps = 0;
  auto s = withObject(payload, schemaErr, [&](const nlohmann::json& o) -> util::Status {
    query = std::string(util::trimSpace(jstr(o, "query").value_or("")));
    maxSteps = jint(o, "max_steps").value_or(0);
    // Missing and null both mean no sources; any other value must be an array of strings.
    if (const auto* src = util::jfield(o, "sources"); src && !src->is_null()) {
      if (!src->is_array()) return util::fail(schemaErr);
      for (const auto& v : *src) {
        if (!v.is_string()) return util::fail(schemaErr);
        sources.push_back(v.get<std::string>());
      }
    }
    if (jstr(o, "schema_version").value_or("") != "1.0") return util::fail(schemaErr);
    return {};
  });
  if (!s) return s;
  if (query.empty() || query.size() > 4096 || sources.size() > 64 || maxSteps < 0 || maxSteps > 100)
    return util::fail("invalid research.bundle bounds");
  for (const auto& src : sources)
    if (!httpURLWithHost(util::trimSpace(src))) return util::fail("research source must be an http(s) URL");
  return {};
}

util::Status workspaceHandoff(std::string_view payload) {
  const std::string err = "invalid workspace.handoff payload";
  return withObject(payload, err, [&](const nlohmann::json& o) -> util::Status {
    std::string schema = jstr(o, "schema_version").value_or("");
    std::string run = jstr(o, "run_id").value_or("");
    std::string dest = jstr(o, "destination_device").value_or("");
    if (schema != "1.0" || !validFabricID(run) || !validFabricID(dest)) return util::fail(err);
    return {};
  });
}

}  // namespace

util::Status validateFabricTaskPayload(std::string_view type, std::string_view payload) {
  // Checked before the type, so broken JSON under an unknown type reports the payload, not the
  // type.
  if (!validJSON(payload)) return util::fail("invalid task payload");
  std::string t = util::toLower(util::trimSpace(type));
  if (t == "harness.run") return harnessRun(payload);
  if (t == "workspace.sync") return workspaceSync(payload);
  if (t == "research.bundle") return researchBundle(payload);
  if (t == "workspace.handoff") return workspaceHandoff(payload);
  return util::fail("unknown task type");
}

}  // namespace fabric
