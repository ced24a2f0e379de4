#pragma once
// The description of one harness (an AI coding tool or a plain shell) and its
// embedded records. A plain value: copied freely; the per-call fields
// (status, path, health, has_resume, has_done_hook) are filled by the
// registry and never stored.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness/screen_phrases.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace harness {

struct ModelOption {
  std::string ID;
  std::string Label;
  std::string Arg;  // value put into the model flag in place of the id
  std::string Provider;
  std::vector<std::string> EffortLevels;
  std::string DefaultEffort;
  bool operator==(const ModelOption&) const = default;
};

struct HarnessHealthCheck {
  std::string InstallProbe;  // "|"-separated paths, "~" for the home folder
  std::string AuthProbe;
  bool operator==(const HarnessHealthCheck&) const = default;
};

struct HarnessHealth {
  bool Installed = false;
  bool Authed = false;
  std::string AuthMode;  // "cli_login", "pc_environment", "provider_config", "required", "not_required"
  std::string State;     // "ready", "auth_required", "missing", ...
  std::string Endpoint;
  std::string Message;
  bool operator==(const HarnessHealth&) const = default;
};

struct HarnessSkill {
  std::string ID;
  std::string Label;
  std::string Description;
  std::string Command;  // a launch line, or a launch line, "\n" and a submit template
  std::string Category;
  bool NeedsInput = false;
  bool Mutating = false;
  std::string Source;  // "builtin" or "discovered"
  bool operator==(const HarnessSkill&) const = default;
};

struct HarnessAdapterManifest {
  std::string ID;
  std::string Name;
  std::string Provider;
  std::string Version;
  std::string Description;
  std::string DefaultShell;
  std::string EntryPoint;
  std::optional<std::map<std::string, std::string>> CommandTemplates;
  std::vector<std::string> Capabilities;
  std::vector<std::string> EnvKeys;
  std::vector<std::string> ReadySignals;
  // What its screen says beyond the ready signals (not part of the JSON).
  ScreenPhrases Phrases;
  bool Builtin = false;
  std::string Status;  // per call
  std::string Path;    // per call
  std::vector<HarnessSkill> Skills;
  std::vector<ModelOption> Models;
  std::string DefaultModel;
  std::string ModelCatalogSource;
  bool ModelCatalogSynced = false;
  std::string ModelFlagTemplate;
  std::vector<std::string> EffortLevels;
  std::string DefaultEffort;
  std::string EffortFlagTemplate;
  std::string EffortInputTemplate;
  std::string ResumeTemplate;
  std::string TranscriptGlob;
  std::string ServerKind;
  std::string BaseURL;
  std::string StartCommand;
  std::optional<HarnessHealthCheck> HealthCheck;
  std::optional<HarnessHealth> Health;  // per call
  bool HasResume = false;               // per call
  bool HasDoneHook = false;             // per call

  // The named command template, "" when absent.
  std::string templateOf(const std::string& name) const;
  bool operator==(const HarnessAdapterManifest&) const = default;
};

// JSON in the record's field order; empty optional keys left out.
ordered_json manifestJSON(const HarnessAdapterManifest& m);
ordered_json healthJSON(const HarnessHealth& h);
ordered_json skillJSON(const HarnessSkill& s);
ordered_json modelJSON(const ModelOption& o);

// Decodes a manifest from a JSON object: keys matched without regard to
// case, unknown keys ignored; an error for a value of the wrong type.
util::Result<HarnessAdapterManifest> manifestFromJSON(const json& v);

// Clears the per-call fields, as stored records carry none of them.
void clearPerCallFields(HarnessAdapterManifest& m);

}  // namespace harness
