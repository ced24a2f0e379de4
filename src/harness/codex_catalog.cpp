/*
 * Reads the models cache in the Codex home folder into model options and copies them into the
 * manifest. The configured model is looked up only after the list is built, because it counts as
 * the default only if it is listed. Nothing is kept between calls. A missing, unreadable or empty
 * cache leaves found false, and the hydrate step then clears the manifest's catalog fields.
 */
#include "harness/codex_catalog.hpp"

#include <algorithm>

#include "harness/model_flags.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"

namespace harness {

std::string codexHomeDir() {
  // A value of spaces only counts as unset.
  if (std::string c(util::trimSpace(env::get("CODEX_HOME"))); !c.empty()) return c;
  std::string home(util::trimSpace(util::homeDir()));
  return home.empty() ? "" : util::joinPath(home, ".codex");
}

namespace {

std::string textOf(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// Limits a label to 80 bytes without control characters. The bytes are read as unsigned so that
// UTF-8 text, with bytes from 0x80 up, is not taken for negative and refused.
bool plainLabel(std::string_view s) {
  if (s.empty() || s.size() > 80) return false;
  for (unsigned char c : s)
    if (c < 0x20) return false;
  return true;
}

// The value part of a TOML line with a comment after it removed: a "#"
// outside double or single quotes starts the comment.
std::string_view dropComment(std::string_view v) {
  char quote = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (quote) {
      // A backslash escapes the next character only inside double quotes; in TOML's single-quoted
      // strings it is an ordinary character.
      if (c == '\\' && quote == '"') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      return v.substr(0, i);
    }
  }
  return v;
}

}  // namespace

std::string readCodexConfiguredModel(const std::string& path) {
  auto raw = util::readFile(path, 1u << 20);
  if (!raw) return "";
  for (const auto& rawLine : util::split(*raw, "\n")) {
    std::string_view line = util::trimSpace(rawLine);
    // The first table header ends the top level, so a model key inside a table is not picked up.
    if (line.starts_with("[")) break;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (util::trimSpace(line.substr(0, eq)) != "model") continue;
    // The comment goes first, or the closing quote would not be last: "m-1" # note becomes m-1.
    std::string_view v = util::trimSpace(dropComment(line.substr(eq + 1)));
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    // The first model line decides, even if safeModelID rejects its value.
    return safeModelID(v);
  }
  return "";
}

CodexCatalog discoverCodexCatalog() {
  CodexCatalog out;
  std::string dir = codexHomeDir();
  if (dir.empty()) return out;
  auto raw = util::readFile(util::joinPath(dir, "models_cache.json"), 4u << 20);
  if (!raw || raw->empty()) return out;
  json doc;
  try {
    doc = util::jsonRead(*raw).value();
  } catch (const std::exception&) { return out; }
  if (!doc.is_object()) return out;
  auto list = doc.find("models");
  if (list == doc.end() || !list->is_array()) return out;
  std::vector<std::string> seen;
  for (const auto& rec : *list) {
    if (!rec.is_object()) continue;
    std::string id = safeModelID(textOf(rec, "slug"));
    if (id.empty() || std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    // Tested before the id is recorded, so a hidden record does not block a later visible one with
    // the same id.
    if (util::toLower(util::trimSpace(textOf(rec, "visibility"))) == "hide") continue;
    seen.push_back(id);
    ModelOption o;
    o.ID = id;
    if (auto lv = rec.find("supported_reasoning_levels"); lv != rec.end() && lv->is_array()) {
      for (const auto& l : *lv) {
        if (!l.is_object()) continue;
        std::string e = util::toLower(util::trimSpace(textOf(l, "effort")));
        if (knownReasoningEfforts().count(e) &&
            std::find(o.EffortLevels.begin(), o.EffortLevels.end(), e) == o.EffortLevels.end())
          o.EffortLevels.push_back(e);
      }
    }
    std::string def = util::toLower(util::trimSpace(textOf(rec, "default_reasoning_level")));
    // A default outside the accepted levels is dropped, so DefaultEffort is either empty or one of
    // EffortLevels.
    if (std::find(o.EffortLevels.begin(), o.EffortLevels.end(), def) != o.EffortLevels.end()) o.DefaultEffort = def;
    std::string label(util::trimSpace(textOf(rec, "display_name")));
    o.Label = plainLabel(label) ? label : id;
    out.models.push_back(std::move(o));
    if (out.models.size() >= 256) break;
  }
  if (out.models.empty()) return out;
  out.found = true;
  std::string configured = readCodexConfiguredModel(util::joinPath(dir, "config.toml"));
  // A configured model missing from the list leaves defaultModel empty.
  for (const auto& o : out.models)
    if (o.ID == configured) out.defaultModel = configured;
  return out;
}

void hydrateCodexCatalog(HarnessAdapterManifest& m) {
  if (m.ID != "codex" || m.Status != "installed") return;
  CodexCatalog c = discoverCodexCatalog();
  if (!c.found) {
    m.Models.clear();
    m.DefaultModel.clear();
    m.EffortLevels.clear();
    m.DefaultEffort.clear();
    m.ModelCatalogSource.clear();
    m.ModelCatalogSynced = false;
    return;
  }
  m.Models = c.models;
  m.DefaultModel = c.defaultModel;
  m.ModelCatalogSource = "codex-model-cache";
  m.ModelCatalogSynced = true;
  // found guarantees at least one model, so front() exists. Without a default the first model's
  // efforts are shown, while DefaultModel stays empty.
  const ModelOption* pick = &m.Models.front();
  for (const auto& o : m.Models)
    if (!m.DefaultModel.empty() && o.ID == m.DefaultModel) pick = &o;
  m.EffortLevels = pick->EffortLevels;
  m.DefaultEffort = pick->DefaultEffort;
}

}  // namespace harness
