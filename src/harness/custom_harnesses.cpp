/*
 * Keeps the user-installed harness manifests in one JSON file and cleans a manifest's fields for
 * storing. An install takes the process lock, loads the list, replaces or appends one record and
 * writes the whole list back. Normalising is a separate step which the install does not run, so
 * callers do it first: records are matched by comparing ids exactly as given. Load and save take
 * no lock themselves, and a load writes too when it finds the store damaged.
 */
#include "harness/custom_harnesses.hpp"

#include <algorithm>
#include <mutex>

#include "harness/harness.hpp"
#include "harness/local_endpoint.hpp"
#include "harness/model_flags.hpp"
#include "harness/registry_host.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/statepaths.hpp"
#include "util/store_file.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace harness {
namespace {

// A larger file is not a list anyone installed by hand through the API.
constexpr size_t kMaxStoreBytes = 16u << 20;

std::string cut(std::string_view s, size_t n) { return std::string(util::cutUTF8(s, n)); }
std::string trimCut(std::string_view s, size_t n) { return cut(util::trimSpace(s), n); }

// The first 8 levels, trimmed and lower-cased, known names only, no repeats.
std::vector<std::string> cleanLevels(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  // The limit counts entries read, not entries kept: eight unknown names followed by "high" give
  // an empty list.
  for (size_t i = 0; i < in.size() && i < 8; ++i) {
    std::string l = util::toLower(util::trimSpace(in[i]));
    if (!knownReasoningEfforts().count(l)) continue;
    if (std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
  }
  return out;
}

// Expects levels that cleanLevels has already lower-cased. A default outside that list becomes
// empty, so a stored default is one of its levels.
std::string cleanDefault(std::string_view def, const std::vector<std::string>& levels) {
  std::string d = util::toLower(util::trimSpace(def));
  return std::find(levels.begin(), levels.end(), d) != levels.end() ? d : "";
}

std::mutex& installMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string harnessStatePath() { return util::joinPath(util::baseStateDir(), "harnesses.json"); }

std::vector<HarnessAdapterManifest> loadCustomHarnesses() {
  std::vector<HarnessAdapterManifest> out;
  util::StoreSpec spec{"harnesses", util::StoreShape::Array, kMaxStoreBytes};
  auto load = util::loadJSONStore(harnessStatePath(), spec, [&](const json& doc) {
    std::string damage;
    // The loop goes on past a bad record, so the good ones after it still reach the caller and the
    // rewritten store.
    for (const auto& e : doc) {
      auto m = manifestFromJSON(e);
      if (!m) {
        damage = "a record that is not a harness manifest";
        continue;
      }
      if (m->ID.empty() || m->Name.empty()) continue;
      // Set whatever the file says, so a stored record cannot pass itself off as built in.
      m->Builtin = false;
      out.push_back(std::move(*m));
    }
    return damage;
  });
  // The damaged file is aside: the readable manifests become the store, or
  // the next read would find none.
  if (load == util::StoreLoad::Damaged) {
    if (auto st = saveCustomHarnesses(out); !st) util::logf("harnesses: %s", st.error().c_str());
  }
  return out;
}

util::Status saveCustomHarnesses(std::vector<HarnessAdapterManifest> list) {
  const std::string path = harnessStatePath();
  if (auto st = util::ensureDir(util::dirName(path), 0700); !st) return st;
  ordered_json arr = ordered_json::array();
  // The list was taken by value, so clearing fields here leaves the caller's manifests as they
  // were.
  for (auto& m : list) {
    clearPerCallFields(m);
    arr.push_back(manifestJSON(m));
  }
  // The replace handler writes invalid UTF-8 as U+FFFD; the default one would throw and lose the
  // save.
  std::string bytes = arr.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace) + "\n";
  return util::writeFileAtomic(path, bytes, 0600);
}

util::Status normalizeHarnessManifest(HarnessAdapterManifest& m) {
  m.ID = cleanHarnessID(m.ID);
  // A missing id is made from the name: "My Tool" gives "my-tool". A name without ASCII letters or
  // digits gives none, and the manifest is refused.
  if (m.ID.empty()) m.ID = cleanHarnessID(m.Name);
  m.Name = std::string(util::trimSpace(m.Name));
  if (m.ID.empty() || m.Name.empty()) return util::fail("id and name required");

  if (!m.CommandTemplates) m.CommandTemplates.emplace();
  for (auto& [k, v] : *m.CommandTemplates) v = cut(v, 512);

  m.EntryPoint = std::string(util::trimSpace(m.EntryPoint));
  // An explicit entry point wins, then the interactive template, then the task template.
  if (m.EntryPoint.empty()) m.EntryPoint = std::string(util::trimSpace(m.templateOf("interactive")));
  if (m.EntryPoint.empty()) m.EntryPoint = std::string(util::trimSpace(m.templateOf("task")));

  // Runs before the entry point check because a local endpoint harness may go without one.
  if (auto st = normalizeLocalHarness(m); !st) return st;
  if (m.EntryPoint.empty() && !harnessIsLocalEndpoint(m))
    return util::fail("entrypoint or command_templates.interactive required");

  m.DefaultShell = std::string(util::trimSpace(m.DefaultShell));
  if (m.DefaultShell.empty()) m.DefaultShell = "cmd";
  m.Description = cut(m.Description, 240);

  std::vector<std::string> keys;
  // Only the first 16 keys are looked at, and refused or repeated ones use up that number too.
  for (size_t i = 0; i < m.EnvKeys.size() && i < 16; ++i) {
    std::string k(util::trimSpace(m.EnvKeys[i]));
    if (!envKeyAllowed(k)) continue;
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  }
  m.EnvKeys = std::move(keys);

  if (m.Capabilities.empty()) m.Capabilities = {"interactive", "tasks"};

  std::vector<ModelOption> models;
  for (size_t i = 0; i < m.Models.size() && i < 256; ++i) {
    ModelOption o = m.Models[i];
    o.ID = safeModelID(o.ID);
    // A model whose id does not survive cleaning is dropped whole, while a bad label, argument or
    // effort only loses that field's content.
    if (o.ID.empty()) continue;
    o.Label = cut(o.Label, 48);
    o.Arg = safeModelArg(o.Arg);
    o.EffortLevels = cleanLevels(o.EffortLevels);
    o.DefaultEffort = cleanDefault(o.DefaultEffort, o.EffortLevels);
    models.push_back(std::move(o));
  }
  m.Models = std::move(models);
  m.DefaultModel = safeModelID(m.DefaultModel);

  m.ModelFlagTemplate = trimCut(m.ModelFlagTemplate, 256);
  // Without the placeholder the template has no place for the chosen model, so it counts as not
  // given.
  if (m.ModelFlagTemplate.find("{{model}}") == std::string::npos) m.ModelFlagTemplate.clear();

  m.EffortLevels = cleanLevels(m.EffortLevels);
  m.DefaultEffort = cleanDefault(m.DefaultEffort, m.EffortLevels);
  m.EffortFlagTemplate = trimCut(m.EffortFlagTemplate, 256);
  m.EffortInputTemplate = trimCut(m.EffortInputTemplate, 256);
  // Emptied before the test below, which can then take a non-empty input template as one that
  // carries the effort.
  if (m.EffortInputTemplate.find("{{effort}}") == std::string::npos) m.EffortInputTemplate.clear();
  // Effort needs both a list of levels and a template to pass the choice on. With either missing,
  // the levels and the default go, so no choice is offered that would have no effect.
  if (m.EffortLevels.empty() ||
      (m.EffortFlagTemplate.find("{{effort}}") == std::string::npos && m.EffortInputTemplate.empty())) {
    m.EffortLevels.clear();
    m.DefaultEffort.clear();
    m.EffortFlagTemplate.clear();
  }

  m.ResumeTemplate = trimCut(m.ResumeTemplate, 256);
  m.TranscriptGlob = trimCut(m.TranscriptGlob, 256);
  if (m.HealthCheck) {
    m.HealthCheck->InstallProbe = trimCut(m.HealthCheck->InstallProbe, 256);
    m.HealthCheck->AuthProbe = trimCut(m.HealthCheck->AuthProbe, 256);
    // A health check with neither probe is stored as no health check.
    if (m.HealthCheck->InstallProbe.empty() && m.HealthCheck->AuthProbe.empty()) m.HealthCheck.reset();
  }
  clearPerCallFields(m);
  return {};
}

util::Status installCustomHarness(const HarnessAdapterManifest& m) {
  std::lock_guard lk(installMutex());
  auto list = loadCustomHarnesses();
  bool replaced = false;
  for (auto& e : list) {
    if (e.ID == m.ID) {
      e = m;
      replaced = true;
      break;
    }
  }
  if (!replaced) list.push_back(m);
  return saveCustomHarnesses(std::move(list));
}

}  // namespace harness
