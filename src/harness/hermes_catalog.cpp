/*
 * Builds the list of Hermes providers and models usable on this PC from files in Hermes's
 * directory: custom providers in its configuration, cached provider models, and model metadata for
 * the effort levels. hermesProviderModels is the way in; it keeps the joined list for 120 seconds
 * and lets one caller rebuild it while others get the previous list or wait a limited time for the
 * first. hydrateHermesCatalog and hermesResolveProvider both read through it. Effort levels live
 * in a second memo with its own mutex, which a build takes while the group mutex is free.
 */
#include "harness/hermes_catalog.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

#include <re2/re2.h>

#include "harness/harness.hpp"
#include "harness/health.hpp"
#include "harness/model_flags.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"

namespace harness {

using namespace std::chrono_literals;

namespace {

// The expressions and tables here are never destroyed: a detached catalog
// refresh may still read them while the process exits.
const std::map<std::string, std::string>& providerLabels() {
  static const auto& m = *new std::map<std::string, std::string>{
      {"zai", "GLM"},
      {"zai-coding", "GLM (Coding)"},
      {"openai-codex", "OpenAI (Codex)"},
      {"anthropic", "Anthropic (Claude)"},
      {"gemini", "Google Gemini"},
      {"deepseek", "DeepSeek"},
      {"kimi-coding", "Kimi / Moonshot"},
      {"xai-oauth", "xAI Grok"},
      {"copilot", "GitHub Copilot"},
      {"huggingface", "HuggingFace"},
      {"ollama", "Ollama (Local)"},
      {"gemma", "Gemma (Local)"},
      {"openrouter", "OpenRouter"},
      {"claude", "Claude (Adapter)"},
  };
  return m;
}

// Hermes provider ids mapped to the provider names used in the metadata file, in the order they
// are tried: "zai-coding" looks under "zai-coding-plan" before "zai".
const std::map<std::string, std::vector<std::string>>& modelsDevProviders() {
  static const auto& m = *new std::map<std::string, std::vector<std::string>>{
      {"google", {"google", "google-vertex"}},
      {"gemini", {"google", "google-vertex"}},
      {"openai-codex", {"openai"}},
      {"openai-api", {"openai"}},
      {"anthropic", {"anthropic"}},
      {"xai-oauth", {"xai"}},
      {"kimi-coding", {"moonshotai"}},
      {"zai-coding", {"zai-coding-plan", "zai"}},
      {"zai", {"zai"}},
      {"deepseek", {"deepseek"}},
      {"openrouter", {"openrouter"}},
      {"copilot", {"github-copilot"}},
  };
  return m;
}

// Variables that can stand in for a stored sign-in; one non-blank variable of the list is enough.
// A provider without an entry here depends on the credentials file.
const std::map<std::string, std::vector<std::string>>& providerKeyEnv() {
  static const auto& m = *new std::map<std::string, std::vector<std::string>>{
      {"anthropic", {"ANTHROPIC_API_KEY"}}, {"deepseek", {"DEEPSEEK_API_KEY"}},
      {"gemini", {"GEMINI_API_KEY"}},       {"huggingface", {"HF_TOKEN", "HUGGINGFACE_API_KEY"}},
      {"openai-api", {"OPENAI_API_KEY"}},   {"openrouter", {"OPENROUTER_API_KEY"}},
      {"xai-oauth", {"XAI_API_KEY"}},       {"zai", {"ZAI_API_KEY"}},
      {"zai-coding", {"ZAI_API_KEY"}},
  };
  return m;
}

// These providers come first and in this order; other ids in the cache follow alphabetically. The
// order matters beyond display, because hermesResolveProvider takes the first group that offers a
// model.
const char* kFixedOrder[] = {"zai",      "zai-coding", "openai-codex", "anthropic", "kimi-coding",
                             "deepseek", "gemini",     "xai-oauth",    "copilot",   "huggingface"};

// Position on the scale from weakest to strongest: "low" is 2, "xhigh" is 5. A name not on the
// scale gets 8 and so sorts last. The loop bound and that 8 must follow the array's length.
int effortRankOf(std::string_view e) {
  static const char* order[] = {"none", "minimal", "low", "medium", "high", "xhigh", "max", "ultra"};
  for (int i = 0; i < 8; ++i)
    if (e == order[i]) return i;
  return 8;
}

void sortByRank(std::vector<std::string>& v) {
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return effortRankOf(a) < effortRankOf(b); });
}

bool containsFold(const std::vector<std::string>& v, std::string_view s) {
  return std::any_of(v.begin(), v.end(), [&](const auto& x) { return util::equalFold(x, s); });
}

// Removes quotes of both kinds from each end without pairing them, then trims what was inside, so
// "' glm-4.6 '" becomes glm-4.6.
std::string stripQuotes(std::string_view v) {
  v = util::trimSpace(v);
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return std::string(util::trimSpace(v));
}

// A missing file, malformed text and a document that is not an object all give an empty object, so
// callers can iterate or search without checks of their own.
json readJSONObject(const std::string& path) {
  auto raw = util::readFile(path, 16u << 20);
  if (!raw) return json::object();
  try {
    json doc = util::jsonRead(*raw).value();
    return doc.is_object() ? doc : json::object();
  } catch (const std::exception&) { return json::object(); }
}

// The effort catalog, built once per place of the metadata file.
struct EffortCatalog {
  // Keyed by the lower-cased model id alone: the union of the levels that all providers list for
  // it, used when no provider key matches.
  std::map<std::string, std::vector<std::string>> byModel;
  // Keyed by "provider/model", both lower-cased.
  std::map<std::string, std::vector<std::string>> byProviderModel;
};
struct EffortMemo {
  std::mutex mu;
  bool built = false;
  std::string place;
  EffortCatalog catalog;
};
EffortMemo& effortMemo() {
  static auto& m = *new EffortMemo;  // never destroyed: background workers may outlive exit
  return m;
}

// Reads provider, then "models", then each model's "reasoning" and "reasoning_options". An entry
// of the wrong type is skipped by itself and does not spoil the rest. If "High" and "low" are both
// known efforts, values of ["High", "low"] end up as none, low, high.
EffortCatalog buildEffortCatalog(const std::string& path) {
  EffortCatalog c;
  json doc = readJSONObject(path);
  for (auto p = doc.begin(); p != doc.end(); ++p) {
    if (!p->is_object()) continue;
    auto models = p->find("models");
    if (models == p->end() || !models->is_object()) continue;
    std::string pid = util::toLower(util::trimSpace(p.key()));
    for (auto m = models->begin(); m != models->end(); ++m) {
      std::string mid = util::toLower(util::trimSpace(m.key()));
      if (mid.empty() || !m->is_object()) continue;
      auto r = m->find("reasoning");
      // A model not marked as reasoning gets no entry for this provider, which is different from
      // an entry holding only "none".
      if (r == m->end() || !r->is_boolean() || !r->get<bool>()) continue;
      std::vector<std::string> levels = {"none"};
      bool added = false;
      if (auto opts = m->find("reasoning_options"); opts != m->end() && opts->is_array()) {
        for (const auto& o : *opts) {
          if (!o.is_object()) continue;
          auto t = o.find("type");
          if (t == o.end() || !t->is_string() || !util::equalFold(t->get<std::string>(), "effort")) continue;
          auto vals = o.find("values");
          if (vals == o.end() || !vals->is_array()) continue;
          for (const auto& v : *vals) {
            if (!v.is_string()) continue;
            std::string e = util::toLower(util::trimSpace(v.get<std::string>()));
            // Drops names outside the known efforts, and repeats, including a listed "none" that
            // is already in front.
            if (!knownReasoningEfforts().count(e) || containsFold(levels, e)) continue;
            levels.push_back(e);
            added = true;
          }
        }
      }
      // Reached when no level was added besides "none", for instance when reasoning is on but no
      // effort option is given.
      if (!added) levels = {"none", "high"};
      sortByRank(levels);
      c.byProviderModel[pid + "/" + mid] = levels;
      // If one provider lists none and low and another none and high, the merged entry becomes
      // none, low, high.
      auto& merged = c.byModel[mid];
      for (const auto& l : levels)
        if (!containsFold(merged, l)) merged.push_back(l);
      sortByRank(merged);
    }
  }
  return c;
}

// The levels stored for the first key found, under the catalog's mutex
// (built on first use for the current place of the file).
std::vector<std::string> effortLookup(const std::vector<std::string>& providerKeys, const std::string& model) {
  std::string place = hermesModelsDevCachePath();
  auto& m = effortMemo();
  // Held during the file read as well, so callers arriving together wait for one build instead of
  // each parsing the file. Results are returned by value and stay valid after a rebuild.
  std::lock_guard lk(m.mu);
  if (!m.built || m.place != place) {
    m.catalog = buildEffortCatalog(place);
    m.place = place;
    m.built = true;
  }
  for (const auto& k : providerKeys)
    if (auto it = m.catalog.byProviderModel.find(k); it != m.catalog.byProviderModel.end()) return it->second;
  if (auto it = m.catalog.byModel.find(model); it != m.catalog.byModel.end()) return it->second;
  return {};
}

// The group list: built outside any lock, one build at a time, swapped in.
struct GroupMemo {
  std::mutex mu;  // guards the fields, never held over file reads
  bool built = false;
  // Claimed by the one caller that rebuilds; whoever sets it must clear it, also when the build
  // fails.
  bool building = false;
  // End of the last successful build; a failed one does not move it.
  util::SteadyTime at{};
  std::vector<HermesProviderGroup> groups;
  std::condition_variable done;  // notified when a build ends
  // Called once the first build ends (replies held back for the list).
  std::vector<std::function<void()>> ready;
  size_t waiters = 0;  // callers waiting for the first list, of either kind
};

// Per thread, so a thread that must not block can opt out without changing how other threads wait.
thread_local bool tNoWait = false;
constexpr auto kFirstBuildWait = kHermesFirstListWait;

GroupMemo& groupMemo() {
  static auto& m = *new GroupMemo;  // never destroyed: background workers may outlive exit
  return m;
}

// Custom providers come first, then the cached ones. A cached provider is listed only with at
// least one model and a usable credential. This reads files and takes the effort mutex, so it must
// be called without the group mutex.
std::vector<HermesProviderGroup> buildGroups() {
  std::vector<HermesProviderGroup> out = hermesCustomProviders();
  json cache = readJSONObject(hermesCachePath());
  std::vector<std::string> order(std::begin(kFixedOrder), std::end(kFixedOrder));
  std::vector<std::string> rest;
  for (auto it = cache.begin(); it != cache.end(); ++it)
    if (std::find(order.begin(), order.end(), it.key()) == order.end()) rest.push_back(it.key());
  std::sort(rest.begin(), rest.end());
  order.insert(order.end(), rest.begin(), rest.end());
  for (const auto& id : order) {
    auto e = cache.find(id);
    if (e == cache.end() || !e->is_object()) continue;
    auto models = e->find("models");
    if (models == e->end() || !models->is_array() || models->empty()) continue;
    // Asked only after the model checks, so credentials are not read for a provider that has
    // nothing to list.
    auto [mode, usable] = hermesCachedProviderAuth(id);
    if (!usable) continue;
    HermesProviderGroup g;
    g.ID = id;
    auto lab = providerLabels().find(id);
    g.Label = lab == providerLabels().end() ? id : lab->second;
    g.AuthMode = mode;
    for (const auto& mid : *models) {
      if (!mid.is_string()) continue;
      HermesModelEntry me;
      me.ID = mid.get<std::string>();
      me.Label = hermesModelLabel(me.ID);
      me.EffortLevels = hermesModelEffortLevels(id, me.ID);
      me.DefaultEffort = hermesDefaultEffort(me.EffortLevels);
      g.Models.push_back(std::move(me));
    }
    if (!g.Models.empty()) out.push_back(std::move(g));
  }
  return out;
}

}  // namespace

// "id", "label" and "models" are always written; the other fields are left out when empty, so a
// reader must treat them as optional. Keys keep the order of insertion.
ordered_json hermesGroupJSON(const HermesProviderGroup& g) {
  ordered_json o = ordered_json::object();
  o["id"] = g.ID;
  o["label"] = g.Label;
  ordered_json models = ordered_json::array();
  for (const auto& m : g.Models) {
    ordered_json e = ordered_json::object();
    e["id"] = m.ID;
    if (!m.Label.empty()) e["label"] = m.Label;
    if (!m.EffortLevels.empty()) e["effort_levels"] = m.EffortLevels;
    if (!m.DefaultEffort.empty()) e["default_effort"] = m.DefaultEffort;
    models.push_back(std::move(e));
  }
  o["models"] = std::move(models);
  if (!g.DefaultModel.empty()) o["default_model"] = g.DefaultModel;
  if (!g.AuthMode.empty()) o["auth_mode"] = g.AuthMode;
  return o;
}

// A non-blank LOCALAPPDATA wins over the home directory; with neither, the result is empty.
std::string hermesDir() {
  if (std::string l(util::trimSpace(env::get("LOCALAPPDATA"))); !l.empty()) return util::joinPath(l, "hermes");
  std::string home = util::homeDir();
  return home.empty() ? "" : util::joinPath(home, ".config/hermes");
}
std::string hermesConfigPath() { return util::joinPath(hermesDir(), "config.yaml"); }
std::string hermesCachePath() { return util::joinPath(hermesDir(), "provider_models_cache.json"); }
std::string hermesModelsDevCachePath() { return util::joinPath(hermesDir(), "models_dev_cache.json"); }

// A run of other characters becomes one dash, written only once a kept character follows, so none
// appears at either end. " My_GLM (v2) " gives "my-glm-v2". Bytes outside ASCII count as
// separators too.
std::string hermesProviderSlug(std::string_view name) {
  std::string s = util::toLower(util::trimSpace(name));
  std::string out;
  bool gap = false;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (gap && !out.empty()) out += '-';
      out += c;
      gap = false;
    } else {
      gap = true;
    }
  }
  return out;
}

// Prefixes are matched on a lower-cased copy but the remainder is cut from the original id, which
// keeps its case. "qwen3-coder" becomes "Qwen 3-coder", "glm-4.6" becomes "GLM-4.6", and
// "deepseek-ai/DeepSeek-V3" becomes "DeepSeek-V3 (deepseek)".
std::string hermesModelLabel(std::string_view id) {
  std::string lower = util::toLower(id);
  if (lower.starts_with("qwen")) {
    std::string_view rest = id.substr(4);
    if (rest.starts_with("-")) rest.remove_prefix(1);
    return "Qwen " + std::string(rest);
  }
  for (const char* p : {"glm-", "gpt-", "gemma-", "claude-", "grok-"}) {
    std::string_view pre(p);
    if (lower.starts_with(pre))
      return util::toUpper(pre.substr(0, pre.size() - 1)) + "-" + std::string(id.substr(pre.size()));
  }
  size_t slash = id.find('/');
  if (slash != std::string_view::npos) {
    std::string_view owner = id.substr(0, slash);
    if (owner.ends_with("-ai")) owner.remove_suffix(3);
    if (owner.ends_with("AI")) owner.remove_suffix(2);
    return std::string(id.substr(slash + 1)) + " (" + std::string(owner) + ")";
  }
  return std::string(id);
}

// Follows a preference, not the scale: none and high give "high", while low, medium and high give
// "medium". "none" is chosen only when no other preferred level is there.
std::string hermesDefaultEffort(const std::vector<std::string>& levels) {
  for (const char* pref : {"medium", "high", "low", "minimal", "xhigh", "max", "none"})
    if (containsFold(levels, pref)) return pref;
  return "";
}

// A stored sign-in is preferred to an environment key when both exist. The mode is empty exactly
// when the second value is false.
std::pair<std::string, bool> hermesCachedProviderAuth(std::string_view id) {
  if (hermesProviderAuthed(id)) return {"cli_login", true};
  auto it = providerKeyEnv().find(std::string(id));
  if (it != providerKeyEnv().end())
    for (const auto& k : it->second)
      if (!util::trimSpace(env::get(k)).empty()) return {"pc_environment", true};
  return {"", false};
}

// Reads one fixed layout line by line and is not a general YAML parser. Indentation carries the
// meaning: "custom_providers:" at the margin, entries at "  - ", their keys at four spaces and
// model names at six. A change in what is accepted has to keep these depths apart.
std::vector<HermesProviderGroup> hermesCustomProviders() {
  std::vector<HermesProviderGroup> out;
  auto raw = util::readFile(hermesConfigPath(), 4u << 20);
  if (!raw) return out;
  std::string text = util::replaceAll(*raw, "\r\n", "\n");
  struct Custom {
    std::string name, defaultModel;
    std::vector<std::string> models;
  };
  std::optional<Custom> cur;
  bool section = false, modelsFlag = false;
  // Closes the entry being read. It runs when the next entry starts and once after the loop,
  // without which the last provider would be lost. An entry without a name or without models is
  // dropped.
  auto finish = [&] {
    if (!cur) return;
    Custom c = *cur;
    cur.reset();
    if (util::trimSpace(c.name).empty()) return;
    std::string slug = hermesProviderSlug(c.name);
    std::vector<std::string> ids;
    // The default goes in first, so it leads the list and wins over a repeat: default "glm-5" with
    // models "GLM-5" and "glm-4.6" yields glm-5, glm-4.6.
    if (!c.defaultModel.empty()) ids.push_back(c.defaultModel);
    ids.insert(ids.end(), c.models.begin(), c.models.end());
    std::set<std::string> taken;
    HermesProviderGroup g;
    for (const auto& raw : ids) {
      std::string id = stripQuotes(raw);
      if (id.empty() || !taken.insert(util::toLower(id)).second) continue;
      HermesModelEntry me;
      me.ID = id;
      me.Label = hermesModelLabel(id);
      me.EffortLevels = hermesModelEffortLevels("custom:" + slug, id);
      me.DefaultEffort = hermesDefaultEffort(me.EffortLevels);
      g.Models.push_back(std::move(me));
    }
    if (g.Models.empty()) return;
    g.ID = "custom:" + slug;
    g.Label = c.name;
    g.DefaultModel = stripQuotes(c.defaultModel);
    g.AuthMode = "provider_config";
    out.push_back(std::move(g));
  };
  // Needs an open entry in `cur`. It splits at the first colon only, so "default_model: qwen3:8b"
  // keeps "qwen3:8b" as its value.
  auto keyLine = [&](std::string_view trimmed) {
    size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos) return;
    std::string key(util::trimSpace(trimmed.substr(0, colon)));
    std::string value = stripQuotes(trimmed.substr(colon + 1));
    if (key == "name") cur->name = value;
    else if (key == "default_model") cur->defaultModel = value;
    // Another key at this depth ends the model list, so names indented below that key are not
    // taken for models.
    modelsFlag = key == "models";
  };
  for (const auto& line : util::split(text, "\n")) {
    if (!section) {
      if (line == "custom_providers:") section = true;
      continue;
    }
    // A non-blank line that does not begin with a space belongs to the next top-level section;
    // blank lines do not end this one.
    if (!util::trimSpace(line).empty() && line[0] != ' ') break;
    if (line.starts_with("  - ")) {
      finish();
      cur.emplace();
      modelsFlag = false;
      // The first key may share the line with the dash, as in "  - name: zai-coding".
      std::string_view rest = util::trimSpace(std::string_view(line).substr(4));
      if (!rest.empty()) keyLine(rest);
      continue;
    }
    if (!cur) continue;
    if (line.starts_with("    ") && !line.starts_with("      ")) {
      keyLine(util::trimSpace(line));
      continue;
    }
    // Deeper lines are settings of a model and are passed over; for a line such as "glm-4.6:" the
    // name is the part before the colon.
    if (modelsFlag && line.starts_with("      ") && !line.starts_with("        ")) {
      std::string_view t = util::trimSpace(line);
      size_t colon = t.find(':');
      std::string_view name = util::trimSpace(colon == std::string_view::npos ? t : t.substr(0, colon));
      if (!name.empty()) cur->models.emplace_back(name);
    }
  }
  finish();
  return out;
}

// A list younger than 120 seconds is returned as it is. Otherwise the first caller rebuilds on its
// own thread, and callers that arrive meanwhile get the previous list. `loading` becomes true only
// when another caller is building and no list exists yet, which tells that empty result from a
// real one.
std::vector<HermesProviderGroup> hermesProviderModels(bool* loading) {
  auto& m = groupMemo();
  if (loading) *loading = false;
  {
    std::unique_lock lk(m.mu);
    if (m.built && util::steadyNow() - m.at < 120s) return m.groups;
    if (m.building) {
      // Meanwhile the previous list answers; before the first one exists, an
      // empty list would read as "no provider configured", so wait for it.
      if (!m.built && !tNoWait) {
        ++m.waiters;
        // The wait releases the mutex, so the builder can store its result. It also ends when the
        // build fails or the time runs out; in both cases there is still no list and `loading` is
        // reported.
        m.done.wait_for(lk, kFirstBuildWait, [&] { return m.built || !m.building; });
        --m.waiters;
      }
      if (!m.built && loading) *loading = true;
      return m.groups;
    }
    // Claimed under the same lock as the checks above, so two callers cannot both decide to build.
    m.building = true;
  }
  std::vector<HermesProviderGroup> groups;
  bool ok = true;
  // The exception must not escape, because `building` would stay set and no later call would
  // rebuild. After a failure the old list and its time remain, so the next call tries again.
  try {
    groups = buildGroups();
  } catch (const std::exception&) { ok = false; }
  std::vector<std::function<void()>> ready;
  std::vector<HermesProviderGroup> out;
  {
    std::lock_guard lk(m.mu);
    m.building = false;
    if (ok) {
      m.groups = std::move(groups);
      m.at = util::steadyNow();
      m.built = true;
    }
    // Taken out under the lock so each callback is called once, and called after it is released so
    // a callback may use this catalog again.
    ready.swap(m.ready);
    // Each stored callback was counted as a waiter when it was added; callers blocked in the wait
    // above subtract themselves.
    m.waiters -= ready.size();
    m.done.notify_all();
    out = m.groups;
  }
  // These run on the building thread, and after a failed build too, so a callback must not assume
  // that a list exists.
  for (auto& fn : ready) fn();
  return out;
}

// False means there is nothing to wait for, either because a list exists or because nobody is
// building one; `ready` is then dropped uncalled and the caller must go on by itself. Checking and
// adding under one lock keeps a build from ending in between.
bool hermesAwaitFirstList(std::function<void()> ready) {
  auto& m = groupMemo();
  std::lock_guard lk(m.mu);
  if (m.built || !m.building) return false;
  m.ready.push_back(std::move(ready));
  ++m.waiters;
  return true;
}

// Remembers the earlier value so guards can nest: the end of an inner one does not re-enable
// waiting for the outer. The flag is per thread, so a guard must end on the thread that created
// it.
HermesNoWait::HermesNoWait() : was_(tNoWait) { tNoWait = true; }
HermesNoWait::~HermesNoWait() { tNoWait = was_; }

size_t hermesListWaitersForTest() {
  auto& m = groupMemo();
  std::lock_guard lk(m.mu);
  return m.waiters;
}

// Matches the id or the label without regard to case, and the first group wins, so a custom
// provider is preferred to a cached one. Only an unlisted model is guessed from its name: "grok-4"
// then gives "xai-oauth". It may rebuild the list or wait for it, unless the thread has opted out.
std::string hermesResolveProvider(std::string_view model) {
  if (model.empty()) return "";
  std::string m = util::toLower(model);
  for (const auto& g : hermesProviderModels())
    for (const auto& e : g.Models)
      if (util::toLower(e.ID) == m || util::toLower(e.Label) == m) return g.ID;
  if (m.find("glm") != std::string::npos) return "custom:zai-coding";
  if (m.starts_with("grok-")) return "xai-oauth";
  if (m.find("gemma") != std::string::npos || m.find("qwen") != std::string::npos) return "custom:our-local";
  return "";
}

// Clears the catalog fields first so nothing from an earlier fill survives, then takes models from
// the custom zai-coding group alone. The other groups do not reach the manifest.
void hydrateHermesCatalog(HarnessAdapterManifest& m) {
  if (m.ID != "hermes") return;
  m.Models.clear();
  m.DefaultModel.clear();
  m.EffortLevels.clear();
  m.DefaultEffort.clear();
  m.ModelCatalogSource.clear();
  m.ModelCatalogSynced = false;
  std::string groupDefault;
  bool loading = false;
  const std::vector<HermesProviderGroup> groups = hermesProviderModels(&loading);
  for (const auto& g : groups) {
    if (g.ID != "custom:zai-coding") continue;
    for (const auto& e : g.Models) {
      if (m.Models.size() >= 256) break;
      m.Models.push_back(ModelOption{e.ID, e.Label, "", "custom:zai-coding", e.EffortLevels, e.DefaultEffort});
    }
    groupDefault = g.DefaultModel;
    break;
  }
  // The configured default is used if safeModelID leaves something of it; otherwise the first
  // model stands in.
  m.DefaultModel = safeModelID(groupDefault);
  if (m.DefaultModel.empty() && !m.Models.empty()) m.DefaultModel = m.Models.front().ID;
  // The manifest's effort fields mirror its default model and stay empty when that model is not in
  // the list.
  for (const auto& o : m.Models) {
    if (o.ID == m.DefaultModel) {
      m.EffortLevels = o.EffortLevels;
      m.DefaultEffort = o.DefaultEffort;
      break;
    }
  }
  m.ModelCatalogSource = "hermes-config";
  m.ModelCatalogSynced = !m.Models.empty();
  // Health is touched only for an installed Hermes, so a "missing" state is not overwritten.
  if (m.Health && m.Health->Installed) {
    if (loading) {
      // Not known yet either way: neither ready nor unconfigured.
      m.Health->State = "loading";
      m.Health->Message = "Hermes provider list is still loading; try again in a moment";
    } else if (m.ModelCatalogSynced) {
      m.Health->Authed = true;
      m.Health->AuthMode = "provider_config";
      m.Health->State = "ready";
      m.Health->Message.clear();
    } else {
      m.Health->Authed = false;
      m.Health->AuthMode = "required";
      m.Health->State = "provider_unconfigured";
      m.Health->Message = "Hermes needs a configured zai-coding provider on this PC";
    }
  }
}

// Tries the mapped metadata names, then the provider's own id, then the model alone. For
// "custom:zai-coding" and "GLM-4.6" the keys are zai-coding-plan/glm-4.6, zai/glm-4.6 and
// zai-coding/glm-4.6, in that order.
std::vector<std::string> hermesModelEffortLevels(std::string_view provider, std::string_view model) {
  std::string m = util::toLower(util::trimSpace(model));
  if (m.empty()) return {};
  std::string p = util::toLower(util::trimSpace(provider));
  // Cuts the seven characters of "custom:", so a custom provider shares the table entry of the
  // built-in one with the same name.
  if (p.starts_with("custom:")) p = p.substr(7);
  std::vector<std::string> tries;
  if (auto it = modelsDevProviders().find(p); it != modelsDevProviders().end()) tries = it->second;
  if (!p.empty()) tries.push_back(p);
  for (auto& t : tries) t += "/" + m;
  return effortLookup(tries, m);
}

// The two mutexes are taken one after the other, not nested.
void resetHermesCatalogForTest() {
  {
    auto& m = groupMemo();
    std::lock_guard lk(m.mu);
    m.built = false;
    m.groups.clear();
  }
  auto& e = effortMemo();
  std::lock_guard lk(e.mu);
  e.built = false;
  e.place.clear();
  e.catalog = {};
}

}  // namespace harness
