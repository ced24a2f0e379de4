/*
 * Runs each tool's model listing command, parses the text it prints and keeps the result in
 * process-wide caches. A discover or hydrate call takes the cache lock, starts a background
 * refresh when the entry is stale, and returns a copy of what is stored at that moment, so the
 * first call for a path gets an empty list. The refresh runs the tool without the lock, then locks
 * and stores its result only if the entry still belongs to the same path. The parsers share no
 * state and can be called on their own.
 */
#include "harness/cli_catalogs.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <re2/re2.h>

#include "harness/background.hpp"
#include "harness/cli_run.hpp"
#include "harness/model_flags.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace harness {

using namespace std::chrono_literals;

namespace {

// Listings are cut here like every other catalog.
constexpr size_t kMaxOptions = 256;

// The expressions and tables here are never destroyed: a detached catalog
// refresh may still read them while the process exits.
const RE2& agyGeminiRE() {
  // Splits a name such as "gemini-3.1-pro-high" into "3.1", "pro" and "high". A name without one
  // of the three effort endings does not match and becomes an entry of its own in parseAgyCatalog.
  static const RE2& re = *new RE2(R"(^gemini-([0-9]+\.[0-9]+)-(flash|pro)-(low|medium|high)$)");
  return re;
}
const RE2& agyClaudeRE() {
  static const RE2& re = *new RE2(R"(^claude-(sonnet|opus|haiku)-([0-9]+)-([0-9]+)(-thinking)?$)");
  return re;
}
const RE2& agyGptOssRE() {
  static const RE2& re = *new RE2(R"(^gpt-oss-([0-9]+b)-(low|medium|high)$)");
  return re;
}
const RE2& droidDetailRE() {
  // The lazy first group ends the label at the first colon that lets the rest match. In the
  // bracket group the "]" right after "^" is a literal, so the list runs up to the closing
  // bracket.
  static const RE2& re = *new RE2(R"(^- (.+?):.*supported: \[([^]]*)\]; default: ([A-Za-z]+))");
  return re;
}
const RE2& effortWordRE() {
  // Lower case only, so callers lower the word before matching.
  static const RE2& re = *new RE2("^(off|none|minimal|low|medium|high|xhigh|max|ultra)$");
  return re;
}

// Accepts only text that safeModelID returns unchanged, so a line it would alter is skipped and
// not repaired.
bool isModelID(std::string_view s) { return !s.empty() && safeModelID(s) == s; }

std::string capital(std::string_view s) {
  std::string o(s);
  if (!o.empty() && o[0] >= 'a' && o[0] <= 'z') o[0] = char(o[0] - 'a' + 'A');
  return o;
}

// Any word other than low or medium ranks highest; the caller passes only words that agyGeminiRE
// captured, so that means high.
int effortRank(std::string_view e) { return e == "low" ? 0 : e == "medium" ? 1 : 2; }

struct Run {
  bool ok = false;
  std::string out;
};
// The output is handed on even when the run failed. Each refresh decides which parts of it may be
// used without ok.
Run runTool(const std::string& path, const std::vector<std::string>& args, std::chrono::milliseconds limit,
            bool merge) {
  auto r = runHarnessCLI(path, args, limit, merge);
  return {r.ok(), r.out};
}

// One cached listing (Antigravity, Grok).
template <class V>
struct Entry {
  // Guards every other field of the entry; it is not held while the tool runs.
  std::mutex mu;
  std::string key;
  util::SteadyTime at{};
  bool refreshed = false;
  // Set while a refresh for the current key is under way, so that further lookups do not start a
  // second one.
  bool refreshing = false;
  V value{};
  // The caller holds mu. Clearing the key also makes a refresh that is still running discard its
  // result.
  void reset() {
    key.clear();
    at = {};
    refreshed = refreshing = false;
    value = V{};
  }
  // Under mu: takes the key, decides whether a refresh is due.
  bool lookupLocked(const std::string& k) {
    // A different path must not be served the old path's listing, so everything is dropped.
    // Clearing refreshing lets the new path start its own refresh at once; the one for the old
    // path sees the changed key and stores nothing.
    if (key != k) {
      key = k;
      at = {};
      refreshed = refreshing = false;
      value = V{};
    }
    // An entry refreshed at second 100 is served as it is until second 160. Before the first
    // refresh the time is meaningless, so refreshed is tested first.
    bool stale = !refreshed || util::steadyNow() - at >= 60s;
    // A true result obliges the caller to start the refresh or to clear refreshing again;
    // otherwise this key would stay blocked from further refreshes.
    if (stale && !refreshing) {
      refreshing = true;
      return true;
    }
    return false;
  }
};

// The caches are never destroyed: a background refresh may still be running
// while the process exits.
Entry<std::vector<ModelOption>>& agyEntry() {
  static auto& e = *new Entry<std::vector<ModelOption>>;
  return e;
}
Entry<GrokCatalog>& grokEntry() {
  static auto& e = *new Entry<GrokCatalog>;
  return e;
}

// The map key is the tool's id, so there is one entry per tool; path records which executable the
// listing came from.
struct SecondaryEntry {
  std::string path;
  util::SteadyTime at{};
  bool refreshed = false;
  bool refreshing = false;
  ListedCatalog value;
};
// One lock covers the whole map and the fields of its entries.
std::mutex gSecondaryMu;
std::map<std::string, SecondaryEntry>& secondary() {
  static auto& m = *new std::map<std::string, SecondaryEntry>;
  return m;
}

void refreshAgy(const std::string& key) {
  // The cache key is also the path that is run. This may take up to eight seconds, so it happens
  // before the lock is taken.
  Run r = runTool(key, {"models"}, 8s, false);
  auto models = parseAgyCatalog(r.out);
  auto& e = agyEntry();
  std::lock_guard lk(e.mu);
  // The path changed or the cache was reset during the run, and the flags now belong to somebody
  // else.
  if (e.key != key) return;
  e.refreshing = false;
  // Set after a failure too, so a failing tool is tried again only after the usual 60 seconds,
  // while the last good listing stays in place.
  e.refreshed = true;
  e.at = util::steadyNow();
  if (r.ok && !models.empty()) e.value = std::move(models);
}

void refreshGrok(const std::string& key) {
  // Standard error is merged in so that the sign-in sentence is found whichever stream carries it.
  Run r = runTool(key, {"models"}, 8s, true);
  GrokCatalog parsed = parseGrokCatalog(r.out);
  auto& e = grokEntry();
  std::lock_guard lk(e.mu);
  if (e.key != key) return;
  e.refreshing = false;
  e.refreshed = true;
  e.at = util::steadyNow();
  // Sign-in is taken even from a failed run, since a tool that refuses to list may still say why.
  // The models below need a successful run and a non-empty list.
  if (parsed.signInKnown) {
    e.value.signInKnown = true;
    e.value.signedIn = parsed.signedIn;
  }
  if (r.ok && !parsed.models.empty()) {
    e.value.models = std::move(parsed.models);
    e.value.defaultModel = parsed.defaultModel;
  }
}

void refreshSecondary(const std::string& id, const std::string& path) {
  std::vector<std::string> args;
  if (id == "droid") args = {"exec", "--help"};
  else if (id == "openclaw") args = {"models", "list", "--json"};
  else if (id == "opencode" || id == "cursor-agent") args = {"models"};
  Run r;
  ListedCatalog parsed;
  // An id without a command leaves args empty; nothing is run and the entry is treated like a
  // failed refresh.
  if (!args.empty()) {
    r = runTool(path, args, 30s, true);
    if (id == "droid") parsed = parseDroidCatalog(r.out);
    else if (id == "openclaw") parsed = parseOpenClawCatalog(r.out);
    else parsed.models = parseLineModelCatalog(r.out);
  }
  std::lock_guard lk(gSecondaryMu);
  auto it = secondary().find(id);
  // The entry may have been removed by a reset or replaced for another path while the tool ran.
  if (it == secondary().end() || it->second.path != path) return;
  auto& e = it->second;
  e.refreshing = false;
  e.refreshed = true;
  // On failure the value is left alone, so the last good listing is still served between retries.
  if (r.ok && !parsed.models.empty()) {
    e.value = std::move(parsed);
    e.at = util::steadyNow();
  } else {
    // Stale again five seconds from now: a failing tool is retried soon.
    e.at = util::steadyNow() - 55s;
  }
}

}  // namespace

std::string agyModelLabel(std::string_view line) {
  // These pieces point into line and are copied into the label before returning.
  // "claude-sonnet-4-5-thinking" gives "Claude Sonnet 4.5 · Thinking"; without the ending the last
  // piece is empty, and a line that does not match is returned as it is.
  re2::StringPiece fam, major, minor, thinking;
  if (RE2::FullMatch(re2::StringPiece(line.data(), line.size()), agyClaudeRE(), &fam, &major, &minor, &thinking))
    return "Claude " + capital(std::string_view(fam.data(), fam.size())) + " " +
           std::string(major.data(), major.size()) + "." + std::string(minor.data(), minor.size()) +
           (thinking.empty() ? "" : " \xC2\xB7 Thinking");
  return std::string(line);
}

std::vector<ModelOption> parseAgyCatalog(std::string_view listing) {
  struct Group {
    ModelOption opt;
    std::set<std::string> efforts;
    bool gemini = false;
  };
  std::vector<Group> groups;
  // Holds positions and not pointers, because groups may move its elements when it grows.
  std::map<std::string, size_t> byKey;
  std::set<std::string> seen;
  for (const auto& raw : util::split(listing, "\n")) {
    // Tested before the line is read, so once the limit is reached even another effort of a known
    // Gemini group is left out.
    if (groups.size() >= kMaxOptions) break;
    std::string line(util::trimSpace(raw));
    if (!isModelID(line) || !seen.insert(line).second) continue;
    if (!line.starts_with("gemini-") && !line.starts_with("claude-") && !line.starts_with("gpt-oss-")) continue;
    std::string ver, tier, effort, size;
    // Gemini names that differ only in effort fold into one option. "gemini-3.1-pro-low" and
    // "gemini-3.1-pro-high" become ID "gemini-3.1-pro" with levels low and high, default effort
    // high and Arg "gemini-3.1-pro-high".
    if (RE2::FullMatch(line, agyGeminiRE(), &ver, &tier, &effort)) {
      std::string key = "gemini-" + ver + "-" + tier;
      auto it = byKey.find(key);
      if (it == byKey.end()) {
        Group g;
        g.gemini = true;
        g.opt.ID = key;
        g.opt.Label = "Gemini " + ver + " " + capital(tier);
        // Arg keeps the full listed name, because the ID has lost its effort ending.
        g.opt.Arg = line;
        g.opt.DefaultEffort = effort;
        byKey[key] = groups.size();
        groups.push_back(std::move(g));
        it = byKey.find(key);
      }
      Group& g = groups[it->second];
      g.efforts.insert(effort);
      // The highest effort seen so far supplies both the argument and the default, whatever order
      // the tool prints them in.
      if (effortRank(effort) > effortRank(g.opt.DefaultEffort)) {
        g.opt.Arg = line;
        g.opt.DefaultEffort = effort;
      }
      continue;
    }
    if (RE2::FullMatch(line, agyGptOssRE(), &size, &effort)) {
      std::string key = "gpt-oss-" + size;
      // The first effort listed for a size wins and later ones are skipped. The ID stays the full
      // line: "gpt-oss-120b-medium" is labelled "GPT-OSS 120B · Medium" and gets no effort levels.
      if (byKey.count(key)) continue;
      Group g;
      g.opt.ID = line;
      g.opt.Label = "GPT-OSS " + util::toUpper(size) + " \xC2\xB7 " + capital(effort);
      byKey[key] = groups.size();
      groups.push_back(std::move(g));
      continue;
    }
    // Claude names land here, as do Gemini and GPT-OSS names that fit neither expression; the
    // latter keep the raw line as their label.
    Group g;
    g.opt.ID = line;
    g.opt.Label = agyModelLabel(line);
    byKey[line] = groups.size();
    groups.push_back(std::move(g));
  }
  std::vector<ModelOption> out;
  for (auto& g : groups) {
    // The set sorts alphabetically, as high, low, medium, so the levels are written out in rising
    // order by hand.
    if (g.gemini)
      for (const char* e : {"low", "medium", "high"})
        if (g.efforts.count(e)) g.opt.EffortLevels.push_back(e);
    out.push_back(std::move(g.opt));
  }
  return out;
}

std::vector<ModelOption> discoverAgyCatalog(const std::string& rawPath) {
  std::string key(util::trimSpace(rawPath));
  if (key.empty()) key = "agy";
  auto& e = agyEntry();
  std::lock_guard lk(e.mu);
  // The task owns a copy of the key because it outlives this call. If it cannot be started the
  // flag is taken back, so the next lookup tries again. The lock is held until the value is
  // copied, so the call that starts a refresh still returns the previous listing.
  if (e.lookupLocked(key) && !startBackground([key] { refreshAgy(key); })) e.refreshing = false;
  return e.value;
}

// Only these two ids, compared without case or outer spaces, have effort levels; any other id gets
// an empty list and an empty default.
std::pair<std::vector<std::string>, std::string> grokReasoningContract(std::string_view id) {
  std::string m = util::toLower(util::trimSpace(id));
  if (m == "grok-4.3") return {{"none", "low", "medium", "high"}, "low"};
  if (m == "grok-4.5") return {{"low", "medium", "high"}, "high"};
  return {};
}

GrokCatalog parseGrokCatalog(std::string_view listing) {
  GrokCatalog c;
  std::string all = util::toLower(listing);
  // If none of the sentences occurs, signInKnown stays false and hydrateGrokCatalog leaves the
  // manifest's sign-in state alone.
  if (all.find("you are logged in") != std::string::npos) {
    c.signInKnown = c.signedIn = true;
  } else if (all.find("not authenticated") != std::string::npos || all.find("not logged in") != std::string::npos) {
    c.signInKnown = true;
  }
  std::set<std::string> taken;
  for (const auto& raw : util::split(listing, "\n")) {
    std::string line(util::trimSpace(raw));
    std::string lower = util::toLower(line);
    if (lower.starts_with("default model:")) {
      // The prefix has 14 characters. The value is cut from the original line, not the lowered
      // copy, to keep the id's case.
      std::string v(util::trimSpace(std::string_view(line).substr(14)));
      if (isModelID(v)) c.defaultModel = v;
      continue;
    }
    std::string_view rest = line;
    if (rest.starts_with("*")) rest.remove_prefix(1);
    rest = util::trimSpace(rest);
    bool marked = false;
    // "* grok-4.5 (default)" has lost its star by now; dropping these nine characters leaves
    // "grok-4.5" and marks it.
    if (rest.size() > 8 && rest.ends_with("(default)")) {
      rest.remove_suffix(9);
      marked = true;
    }
    std::string id(util::trimSpace(rest));
    // The id is recorded as taken last, so rejected lines leave no trace in the set.
    if (!util::toLower(id).starts_with("grok-") || !isModelID(id) || !taken.insert(id).second) continue;
    if (c.models.size() >= kMaxOptions) continue;
    ModelOption o;
    o.ID = id;
    // The rest of the id becomes the label with dots for hyphens: "grok-4-1" reads "Grok 4.1".
    std::string tail = id.starts_with("grok-") ? id.substr(5) : id;
    o.Label = "Grok " + util::replaceAll(tail, "-", ".");
    auto [levels, def] = grokReasoningContract(id);
    o.EffortLevels = levels;
    o.DefaultEffort = def;
    c.models.push_back(std::move(o));
    // A "Default model:" line wins over the mark in either order: an earlier one blocks this
    // assignment, a later one overwrites it.
    if (marked && c.defaultModel.empty()) c.defaultModel = id;
  }
  if (c.defaultModel.empty() && !c.models.empty()) c.defaultModel = c.models.front().ID;
  return c;
}

GrokCatalog discoverGrokCatalog(const std::string& rawPath) {
  std::string key(util::trimSpace(rawPath));
  if (key.empty()) key = "grok";
  auto& e = grokEntry();
  std::lock_guard lk(e.mu);
  // Follows the same start-or-take-back rule as discoverAgyCatalog.
  if (e.lookupLocked(key) && !startBackground([key] { refreshGrok(key); })) e.refreshing = false;
  return e.value;
}

void hydrateGrokCatalog(HarnessAdapterManifest& m) {
  if (m.ID != "grok" || !m.Health || !m.Health->Installed) return;
  GrokCatalog c = discoverGrokCatalog(m.Path);
  // An unknown state changes nothing, and a known sign-in sets only Authed; State and Message are
  // written only when sign-in is missing.
  if (c.signInKnown) {
    m.Health->Authed = c.signedIn;
    if (!c.signedIn) {
      m.Health->State = "auth_required";
      m.Health->Message = "Grok CLI sign-in is required on this PC";
    }
  }
  // Until a listing has arrived the manifest keeps the models it came with.
  if (c.models.empty()) return;
  m.Models = c.models;
  m.DefaultModel = c.defaultModel;
  m.ModelCatalogSource = "grok-models";
  m.ModelCatalogSynced = true;
  // Cleared first, so a default model that is not in the list leaves no effort levels behind from
  // an earlier model.
  m.EffortLevels.clear();
  m.DefaultEffort.clear();
  for (const auto& o : m.Models) {
    if (util::equalFold(o.ID, m.DefaultModel)) {
      m.EffortLevels = o.EffortLevels;
      m.DefaultEffort = o.DefaultEffort;
      break;
    }
  }
}

std::vector<ModelOption> parseLineModelCatalog(std::string_view listing) {
  std::vector<ModelOption> out;
  std::set<std::string> seen;
  for (const auto& raw : util::split(listing, "\n")) {
    std::string_view l = util::trimSpace(raw);
    while (!l.empty() && (l.front() == '*' || l.front() == '-' || l.front() == '>')) l.remove_prefix(1);
    l = util::trimSpace(l);
    auto words = util::fields(l);
    // Only the first word counts: "- alpha-1: fast" loses its marker, then the colon, and yields
    // "alpha-1". There is no test for headings, so any first word that safeModelID accepts becomes
    // a model.
    std::string w = words.empty() ? std::string(l) : words[0];
    if (!w.empty() && w.back() == ':') w.pop_back();
    std::string id = safeModelID(w);
    if (id.empty() || !seen.insert(id).second || out.size() >= kMaxOptions) continue;
    out.push_back(ModelOption{id, id, "", "", {}, ""});
  }
  return out;
}

ListedCatalog parseOpenClawCatalog(std::string_view listing) {
  ListedCatalog c;
  json doc;
  try {
    // A document that cannot be parsed ends in the catch as an empty catalog, which
    // refreshSecondary does not store.
    doc = util::jsonRead(listing).value();
  } catch (const std::exception&) { return c; }
  if (!doc.is_object()) return c;
  auto list = doc.find("models");
  if (list == doc.end() || !list->is_array()) return c;
  for (const auto& e : *list) {
    if (!e.is_object() || c.models.size() >= kMaxOptions) continue;
    // A missing field and one that is not a string both read as empty text.
    auto text = [&](const char* k) {
      auto it = e.find(k);
      return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string id = safeModelID(text("key"));
    if (id.empty()) continue;
    ModelOption o;
    o.ID = id;
    o.Label = std::string(util::trimSpace(text("name")));
    // "acme/one" gives provider "acme"; without a slash find returns npos and the whole id is
    // used.
    o.Provider = id.substr(0, id.find('/'));
    // If several models carry the tag, the last one read becomes the default.
    if (auto tags = e.find("tags"); tags != e.end() && tags->is_array())
      for (const auto& t : *tags)
        if (t.is_string() && t.get<std::string>() == "default") c.defaultModel = id;
    c.models.push_back(std::move(o));
  }
  return c;
}

// Works in two passes over one text: the table fills the models, then the detail lines add efforts
// to them. The table must therefore come first. "m-1 Model One (default)" gives id "m-1" with
// label "Model One", and "- Model One: supported: [Low, High]; default: High" then adds low and
// high with default high.
ListedCatalog parseDroidCatalog(std::string_view listing) {
  ListedCatalog c;
  bool inTable = false;
  for (const auto& raw : util::split(listing, "\n")) {
    std::string line(util::trimSpace(raw));
    if (line == "Model details:") {
      inTable = false;
      continue;
    }
    if (line == "Available Models:") {
      inTable = true;
      continue;
    }
    if (line == "Authentication:") inTable = false;
    if (inTable) {
      auto words = util::fields(line);
      // A blank line, or an id without a label, is not a table row.
      if (words.size() < 2) continue;
      std::string id = safeModelID(words[0]);
      if (id.empty() || c.models.size() >= kMaxOptions) continue;
      std::string label = util::join(std::vector<std::string>(words.begin() + 1, words.end()), " ");
      if (label.ends_with("(default)")) label = std::string(util::trimSpace(label.substr(0, label.size() - 9)));
      c.models.push_back(ModelOption{id, label, "", "", {}, ""});
      if (line.find("(default)") != std::string::npos) c.defaultModel = id;
      continue;
    }
    std::string label, supported, def;
    if (!RE2::PartialMatch(line, droidDetailRE(), &label, &supported, &def)) continue;
    for (auto& o : c.models) {
      // Detail lines carry no id, so they are tied to a model by its label, ignoring case; the
      // first model with that label takes them.
      if (!util::equalFold(o.Label, label)) continue;
      for (const auto& item : util::split(supported, ",")) {
        std::string e = util::toLower(util::trimSpace(item));
        // A repeated detail line adds nothing twice.
        if (RE2::FullMatch(e, effortWordRE()) &&
            std::find(o.EffortLevels.begin(), o.EffortLevels.end(), e) == o.EffortLevels.end())
          o.EffortLevels.push_back(e);
      }
      o.DefaultEffort = util::toLower(def);
      break;
    }
  }
  return c;
}

void hydrateSecondaryCatalog(HarnessAdapterManifest& m) {
  const std::string& id = m.ID;
  // These ids must match the commands in refreshSecondary; an id added only here would have
  // nothing to run.
  if (id != "droid" && id != "openclaw" && id != "opencode" && id != "cursor-agent") return;
  if (!m.Health || !m.Health->Installed) return;
  ListedCatalog c;
  {
    std::lock_guard lk(gSecondaryMu);
    auto& map = secondary();
    auto it = map.find(id);
    // A new path gets a fresh entry, so the old executable's listing is not shown for it, and a
    // refresh still running for the old path is ignored when it ends.
    if (it == map.end() || it->second.path != m.Path) {
      SecondaryEntry fresh;
      fresh.path = m.Path;
      it = map.insert_or_assign(id, std::move(fresh)).first;
    }
    auto& e = it->second;
    bool stale = !e.refreshed || util::steadyNow() - e.at >= 60s;
    if (stale && !e.refreshing) {
      e.refreshing = true;
      std::string path = m.Path;
      // The capture copies the id and path, since id refers into a manifest that may be gone when
      // the task runs.
      if (!startBackground([id, path] { refreshSecondary(id, path); })) e.refreshing = false;
    }
    c = e.value;
  }
  // Unlike hydrateGrokCatalog this also assigns an empty list, so the manifest shows no models
  // until the first listing arrives.
  m.Models = c.models;
  m.DefaultModel = c.defaultModel;
  if (m.Models.empty()) return;
  m.ModelCatalogSource = id + "-models";
  m.ModelCatalogSynced = true;
  if (m.DefaultModel.empty()) m.DefaultModel = m.Models.front().ID;
  for (const auto& o : m.Models) {
    // A default model without effort levels leaves the manifest's own levels untouched.
    if (o.ID == m.DefaultModel && !o.EffortLevels.empty()) {
      m.EffortLevels = o.EffortLevels;
      m.DefaultEffort = o.DefaultEffort;
      break;
    }
  }
}

// Does not wait for running refreshes. One that ends later is dropped, unless the same path has
// been looked up again in the meantime.
void resetCLICatalogsForTest() {
  {
    auto& e = agyEntry();
    std::lock_guard lk(e.mu);
    e.reset();
  }
  {
    auto& e = grokEntry();
    std::lock_guard lk(e.mu);
    e.reset();
  }
  std::lock_guard lk(gSecondaryMu);
  secondary().clear();
}

}  // namespace harness
