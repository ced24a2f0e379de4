/*
 * Turns a manifest and its embedded records into JSON and back. The writers fill an ordered object
 * one key at a time, so statement order is key order, and empty optional text and lists are left
 * out. The decoder reads the same keys through small typed helpers that turn an absent or null
 * value into the empty default, so what the writers leave out comes back as it was. A value of the
 * wrong shape throws inside the helpers, and manifestFromJSON turns that into a failed result.
 * Phrases takes no part in either direction.
 */
#include "harness/manifest.hpp"

#include "util/json.hpp"

namespace harness {

std::string HarnessAdapterManifest::templateOf(const std::string& name) const {
  // An absent map, a missing name and a template stored as "" all give the same answer, so a
  // caller cannot tell them apart here.
  if (!CommandTemplates) return "";
  auto it = CommandTemplates->find(name);
  return it == CommandTemplates->end() ? "" : it->second;
}

namespace {

// Leaving the key out loses nothing, because the decoder reads a missing text as "" again.
// Required keys such as "id" are therefore assigned directly and appear even when empty.
void putText(ordered_json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
void putList(ordered_json& o, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) o[key] = v;
}

}  // namespace

ordered_json modelJSON(const ModelOption& m) {
  ordered_json o = ordered_json::object();
  o["id"] = m.ID;
  putText(o, "label", m.Label);
  putText(o, "arg", m.Arg);
  putText(o, "provider", m.Provider);
  putList(o, "effort_levels", m.EffortLevels);
  putText(o, "default_effort", m.DefaultEffort);
  return o;
}

ordered_json healthJSON(const HarnessHealth& h) {
  ordered_json o = ordered_json::object();
  // Both booleans are written even when false, so a reader of the JSON always finds them; the
  // texts below appear only when set.
  o["installed"] = h.Installed;
  o["authed"] = h.Authed;
  putText(o, "auth_mode", h.AuthMode);
  putText(o, "state", h.State);
  putText(o, "endpoint", h.Endpoint);
  putText(o, "message", h.Message);
  return o;
}

ordered_json skillJSON(const HarnessSkill& s) {
  ordered_json o = ordered_json::object();
  o["id"] = s.ID;
  o["label"] = s.Label;
  putText(o, "description", s.Description);
  o["command"] = s.Command;
  putText(o, "category", s.Category);
  // These two appear only when true; skillFrom reads a missing flag as false, so the round trip
  // keeps the value.
  if (s.NeedsInput) o["needs_input"] = true;
  if (s.Mutating) o["mutating"] = true;
  putText(o, "source", s.Source);
  return o;
}

// Moving a statement moves its key in the output. The per-call fields are written like the rest,
// so a caller that wants a record without them runs clearPerCallFields first.
ordered_json manifestJSON(const HarnessAdapterManifest& m) {
  ordered_json o = ordered_json::object();
  o["id"] = m.ID;
  o["name"] = m.Name;
  putText(o, "provider", m.Provider);
  putText(o, "version", m.Version);
  putText(o, "description", m.Description);
  putText(o, "default_shell", m.DefaultShell);
  putText(o, "entrypoint", m.EntryPoint);
  // A map that is set but empty is left out too, and so reads back as an absent one.
  if (m.CommandTemplates && !m.CommandTemplates->empty()) {
    ordered_json t = ordered_json::object();
    for (const auto& [k, v] : *m.CommandTemplates) t[k] = v;  // a map: keys in byte order
    o["command_templates"] = t;
  }
  putList(o, "capabilities", m.Capabilities);
  putList(o, "env_keys", m.EnvKeys);
  putList(o, "ready_signals", m.ReadySignals);
  o["builtin"] = m.Builtin;
  putText(o, "status", m.Status);
  putText(o, "path", m.Path);
  // An empty list gives no key at all, not "[]"; objectList turns the missing key back into an
  // empty list.
  if (!m.Skills.empty()) {
    ordered_json a = ordered_json::array();
    for (const auto& s : m.Skills) a.push_back(skillJSON(s));
    o["skills"] = a;
  }
  if (!m.Models.empty()) {
    ordered_json a = ordered_json::array();
    for (const auto& x : m.Models) a.push_back(modelJSON(x));
    o["models"] = a;
  }
  putText(o, "default_model", m.DefaultModel);
  putText(o, "model_catalog_source", m.ModelCatalogSource);
  o["model_catalog_synced"] = m.ModelCatalogSynced;
  putText(o, "model_flag_template", m.ModelFlagTemplate);
  putList(o, "effort_levels", m.EffortLevels);
  putText(o, "default_effort", m.DefaultEffort);
  putText(o, "effort_flag_template", m.EffortFlagTemplate);
  putText(o, "effort_input_template", m.EffortInputTemplate);
  putText(o, "resume_template", m.ResumeTemplate);
  putText(o, "transcript_glob", m.TranscriptGlob);
  putText(o, "server_kind", m.ServerKind);
  putText(o, "base_url", m.BaseURL);
  putText(o, "start_command", m.StartCommand);
  // The object is written even when both probes are empty: "health_check": {} still reads back as
  // a present HealthCheck, while a missing key reads back as none.
  if (m.HealthCheck) {
    ordered_json h = ordered_json::object();
    putText(h, "install_probe", m.HealthCheck->InstallProbe);
    putText(h, "auth_probe", m.HealthCheck->AuthProbe);
    o["health_check"] = h;
  }
  if (m.Health) o["health"] = healthJSON(*m.Health);
  o["has_resume"] = m.HasResume;
  o["has_done_hook"] = m.HasDoneHook;
  return o;
}

namespace {

using util::jbool;
using util::jfield;
using util::JsonTypeError;
using util::jstr;

// No value reads as "", the counterpart of putText leaving empty text out.
std::string text(const json& o, std::string_view key) { return jstr(o, key).value_or(""); }
bool flag(const json& o, std::string_view key) { return jbool(o, key).value_or(false); }

// Missing and null both mean an empty list. One entry that is not text rejects the whole list
// instead of being skipped, so ["a", 1] is an error and not ["a"].
std::vector<std::string> textList(const json& o, std::string_view key) {
  const json* f = jfield(o, key);
  std::vector<std::string> out;
  if (!f || f->is_null()) return out;
  if (!f->is_array()) throw JsonTypeError(std::string(key) + " is not a list");
  for (const auto& e : *f) {
    if (!e.is_string()) throw JsonTypeError(std::string(key) + " holds a non-text entry");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The members of a list of objects, each decoded by `one`.
template <class T, class F>
std::vector<T> objectList(const json& o, std::string_view key, F one) {
  const json* f = jfield(o, key);
  std::vector<T> out;
  if (!f || f->is_null()) return out;
  if (!f->is_array()) throw JsonTypeError(std::string(key) + " is not a list");
  for (const auto& e : *f) {
    // Checked before the call, so `one` can look up keys without testing the entry's type itself.
    // Whatever `one` throws passes through to manifestFromJSON.
    if (!e.is_object()) throw JsonTypeError(std::string(key) + " holds a non-object entry");
    out.push_back(one(e));
  }
  return out;
}

// Null stands for both a missing key and a JSON null, so callers test the pointer before use. The
// result belongs to the JSON value and must not be freed or kept beyond it.
const json* objectField(const json& o, std::string_view key) {
  const json* f = jfield(o, key);
  if (!f || f->is_null()) return nullptr;
  if (!f->is_object()) throw JsonTypeError(std::string(key) + " is not an object");
  return f;
}

// An entry without an "id" is kept with an empty ID; neither ids nor duplicates are checked while
// decoding.
ModelOption modelFrom(const json& e) {
  ModelOption m;
  m.ID = text(e, "id");
  m.Label = text(e, "label");
  m.Arg = text(e, "arg");
  m.Provider = text(e, "provider");
  m.EffortLevels = textList(e, "effort_levels");
  m.DefaultEffort = text(e, "default_effort");
  return m;
}

HarnessSkill skillFrom(const json& e) {
  HarnessSkill s;
  s.ID = text(e, "id");
  s.Label = text(e, "label");
  s.Description = text(e, "description");
  s.Command = text(e, "command");
  s.Category = text(e, "category");
  s.NeedsInput = flag(e, "needs_input");
  s.Mutating = flag(e, "mutating");
  s.Source = text(e, "source");
  return s;
}

}  // namespace

util::Result<HarnessAdapterManifest> manifestFromJSON(const json& v) {
  if (!v.is_object()) return util::fail("manifest is not an object");
  HarnessAdapterManifest m;
  // The helpers report a wrong type by throwing. The catch below turns it into a failed result,
  // and the half-filled manifest is dropped, so a caller gets a complete record or an error.
  try {
    m.ID = text(v, "id");
    m.Name = text(v, "name");
    m.Provider = text(v, "provider");
    m.Version = text(v, "version");
    m.Description = text(v, "description");
    m.DefaultShell = text(v, "default_shell");
    m.EntryPoint = text(v, "entrypoint");
    if (const json* t = objectField(v, "command_templates")) {
      std::map<std::string, std::string> tm;
      for (auto it = t->begin(); it != t->end(); ++it) {
        // One template that is not text refuses the whole manifest, as textList does for its
        // entries.
        if (!it.value().is_string()) throw JsonTypeError("command template is not text");
        tm[it.key()] = it.value().get<std::string>();
      }
      // Assigned even when the object held no keys, so "command_templates": {} gives a present,
      // empty map and a missing key gives none.
      m.CommandTemplates = std::move(tm);
    }
    m.Capabilities = textList(v, "capabilities");
    m.EnvKeys = textList(v, "env_keys");
    m.ReadySignals = textList(v, "ready_signals");
    // Builtin, like the per-call fields further down, is taken as the JSON states it;
    // clearPerCallFields resets them all.
    m.Builtin = flag(v, "builtin");
    m.Status = text(v, "status");
    m.Path = text(v, "path");
    m.Skills = objectList<HarnessSkill>(v, "skills", skillFrom);
    m.Models = objectList<ModelOption>(v, "models", modelFrom);
    m.DefaultModel = text(v, "default_model");
    m.ModelCatalogSource = text(v, "model_catalog_source");
    m.ModelCatalogSynced = flag(v, "model_catalog_synced");
    m.ModelFlagTemplate = text(v, "model_flag_template");
    m.EffortLevels = textList(v, "effort_levels");
    m.DefaultEffort = text(v, "default_effort");
    m.EffortFlagTemplate = text(v, "effort_flag_template");
    m.EffortInputTemplate = text(v, "effort_input_template");
    m.ResumeTemplate = text(v, "resume_template");
    m.TranscriptGlob = text(v, "transcript_glob");
    m.ServerKind = text(v, "server_kind");
    m.BaseURL = text(v, "base_url");
    m.StartCommand = text(v, "start_command");
    // The braces fill the struct by position, so the install probe must stay ahead of the auth
    // probe, as HarnessHealthCheck declares them.
    if (const json* h = objectField(v, "health_check"))
      m.HealthCheck = HarnessHealthCheck{text(*h, "install_probe"), text(*h, "auth_probe")};
    // Health stays unset without this object, which differs from a present record whose flags are
    // both false.
    if (const json* h = objectField(v, "health")) {
      HarnessHealth hh;
      hh.Installed = flag(*h, "installed");
      hh.Authed = flag(*h, "authed");
      hh.AuthMode = text(*h, "auth_mode");
      hh.State = text(*h, "state");
      hh.Endpoint = text(*h, "endpoint");
      hh.Message = text(*h, "message");
      m.Health = hh;
    }
    m.HasResume = flag(v, "has_resume");
    m.HasDoneHook = flag(v, "has_done_hook");
  } catch (const std::exception& e) { return util::fail(e.what()); }
  return m;
}

// Builtin is reset along with the per-call fields. Status, path and health then vanish from
// manifestJSON, while the three booleans are still written, as false.
void clearPerCallFields(HarnessAdapterManifest& m) {
  m.Builtin = false;
  m.HasResume = false;
  m.HasDoneHook = false;
  m.Status.clear();
  m.Path.clear();
  m.Health.reset();
}

}  // namespace harness
