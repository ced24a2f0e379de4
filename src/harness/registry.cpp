/*
 * Fills the built-in and custom manifests with what this PC offers right now. Status, path and
 * health come first, because the catalog and skill steps read them. allHarnesses runs the full
 * chain over every manifest and sorts the result, while findHarness picks one by id and hydrates
 * it for launch with a shorter chain that leaves out skills.
 */
#include "harness/registry.hpp"

#include <algorithm>
#include <set>

#include "harness/builtin_table.hpp"
#include "harness/claude_catalog.hpp"
#include "harness/cli_catalogs.hpp"
#include "harness/codex_catalog.hpp"
#include "harness/custom_harnesses.hpp"
#include "harness/harness.hpp"
#include "harness/health.hpp"
#include "harness/hermes_catalog.hpp"
#include "harness/install_status.hpp"
#include "harness/local_catalog.hpp"
#include "harness/registry_host.hpp"
#include "harness/skills.hpp"
#include "util/strings.hpp"

namespace harness {
namespace {

// A launch passes null for `tools`, a listing the map it read once. Status and path must be set
// before harnessHealth, which takes the manifest itself, and the reconcile steps run last, on the
// health it produced.
void fillStatusAndHealth(HarnessAdapterManifest& m, const std::map<std::string, std::string>* tools,
                         const std::vector<ShellEntry>& shells) {
  auto [status, path] = harnessRuntimeStatus(tools, shells, m);
  m.Status = status;
  m.Path = path;
  // For these three, a path starting with "wsl:" means the tool was found inside WSL, so the shell
  // has to follow it there.
  if ((m.ID == "openclaw" || m.ID == "cursor-agent" || m.ID == "opencode") && m.Path.starts_with("wsl:"))
    m.DefaultShell = "wsl";
  m.Health = harnessHealth(m);
  reconcileCodexAuth(m);
  reconcileGeminiAuth(m);
  reconcileOpenClawHealth(m);
  reconcileCursorHealth(m);
}

// The catalogs read from the tools' files and listings, each acting only on
// its own harnesses.
void fillToolCatalogs(HarnessAdapterManifest& m) {
  hydrateClaudeCatalog(m);
  hydrateCodexCatalog(m);
  hydrateGrokCatalog(m);
  hydrateSecondaryCatalog(m);
  if (m.ID == "hermes") hydrateHermesCatalog(m);
}

void fillAgyModels(HarnessAdapterManifest& m) {
  if (m.ID != "agy" || !m.Health || !m.Health->Installed) return;
  auto models = discoverAgyCatalog(m.Path);
  // An empty discovery keeps the manifest's own models and also guarantees that front() below has
  // an entry.
  if (models.empty()) return;
  m.Models = std::move(models);
  m.DefaultModel = m.Models.front().ID;
  m.ModelCatalogSource = "agy-models";
  m.ModelCatalogSynced = true;
}

void fillFlags(HarnessAdapterManifest& m) {
  // A template of blanks alone counts as none.
  m.HasResume = !util::trimSpace(m.ResumeTemplate).empty();
  m.HasDoneHook = m.ID == "claude-code";
}

void fillSkills(HarnessAdapterManifest& m) {
  // Built-in skills only fill an empty list; a manifest that brings its own keeps them.
  if (m.Skills.empty()) m.Skills = builtinSkillsFor(m.ID);
  if (m.Status != "installed") return;
  std::set<std::string> present;
  for (const auto& s : m.Skills) present.insert(s.ID);
  for (auto& s : discoverSkillsFor(m)) {
    // The insert fails for an id already seen, so the manifest's skill wins over a discovered one,
    // and the first of two discovered ones wins.
    if (s.ID.empty() || !present.insert(s.ID).second) continue;
    m.Skills.push_back(std::move(s));
  }
}

}  // namespace

// allHarnesses does not apply this rule itself; a caller that lists for clients has to.
bool hiddenFromListing(std::string_view id) { return id == "gemini" || id == "gemini-live"; }

std::vector<HarnessAdapterManifest> allHarnesses() {
  // Read once and shared by every manifest in the loop.
  const auto tools = hostAITools();
  const auto shells = hostShells();
  std::vector<HarnessAdapterManifest> list = builtinHarnesses();
  for (auto& c : loadCustomHarnesses()) list.push_back(std::move(c));
  for (auto& m : list) {
    // Must run first: fillAgyModels reads Health and Path, and fillSkills reads Status.
    fillStatusAndHealth(m, &tools, shells);
    fillToolCatalogs(m);
    hydrateLocalEndpoint(m);
    fillAgyModels(m);
    fillFlags(m);
    fillSkills(m);
  }
  // The sort is stable, so manifests in the same group with equal lower-cased names keep their
  // loading order.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    if (a.Builtin != b.Builtin) return a.Builtin;
    return util::toLower(a.Name) < util::toLower(b.Name);
  });
  return list;
}

HarnessAdapterManifest hydrateHarnessForLaunch(HarnessAdapterManifest m) {
  // The shell a launch would run, found on the sessions' PATH.
  std::vector<ShellEntry> shells;
  // Only these two ids get a shell entry. When the lookup finds nothing, the list stays empty and
  // the status is worked out without one.
  if (m.ID == "wsl-bash") {
    if (std::string bash = lookPathForSessions("bash"); !bash.empty())
      shells.push_back({"wsl", "Bash (login)", bash, "wsl"});
  } else if (m.ID == "powershell") {
    if (std::string pwsh = lookPathForSessions("pwsh"); !pwsh.empty())
      shells.push_back({"powershell", "PowerShell", pwsh, "native"});
  }
  fillStatusAndHealth(m, nullptr, shells);
  fillToolCatalogs(m);
  if (m.ID == "ollama" && m.Health && m.Health->Installed) {
    LocalProbe p = discoverOllamaCatalog();
    // Replaces the models even when the probe found none, but DefaultModel then keeps its earlier
    // value. States other than the two named below leave the health message alone.
    m.Models = p.models;
    m.Health->State = p.state;
    if (p.state == "no_models") m.Health->Message = "Ollama is running, but no local model is installed";
    if (p.state == "daemon_unreachable")
      m.Health->Message = "Ollama is installed, but its local service is not reachable";
    if (!m.Models.empty()) m.DefaultModel = m.Models.front().ID;
  }
  fillFlags(m);
  return m;
}

std::pair<HarnessAdapterManifest, bool> findHarness(std::string_view id) {
  std::string want = cleanHarnessID(id);
  if (want.empty()) return {HarnessAdapterManifest{}, false};
  // Only the matching manifest is hydrated, and custom ones are loaded only after no built-in id
  // matched.
  for (auto& m : builtinHarnesses())
    if (m.ID == want) return {hydrateHarnessForLaunch(std::move(m)), true};
  for (auto& m : loadCustomHarnesses())
    if (m.ID == want) return {hydrateHarnessForLaunch(std::move(m)), true};
  return {HarnessAdapterManifest{}, false};
}

}  // namespace harness
