/*
 * Checks model and effort names and renders them into launch commands. A request's model passes
 * safeModelID, is mapped by modelRenderValue to the value the tool expects, and is then put into
 * the manifest's flag template. Efforts are matched against a fixed list of names and against the
 * levels the manifest or model offers. flagRenderIndex finds flags already in a command, so both
 * apply functions can avoid repeating one. Input that fails a check leaves the command as it was.
 */
#include "harness/model_flags.hpp"

#include <re2/re2.h>

#include "harness/harness.hpp"
#include "util/strings.hpp"

namespace harness {
namespace {

// The expressions and tables here are never destroyed: a detached catalog
// refresh may still read them while the process exits.
const RE2& modelIDRE() {
  static const RE2& re = *new RE2("^[A-Za-z0-9][A-Za-z0-9._:/-]{0,126}$");
  return re;
}
// Unlike a model id, an arg may hold spaces and parentheses but no "/", so applyModelFlag has to
// look at the template's quoting.
const RE2& modelArgRE() {
  static const RE2& re = *new RE2("^[A-Za-z0-9][A-Za-z0-9 ._():-]{0,63}$");
  return re;
}
const RE2& effortRE() {
  // The same nine names as in knownReasoningEfforts; a new effort has to be added to both.
  static const RE2& re = *new RE2("^(off|none|minimal|low|medium|high|xhigh|max|ultra)$");
  return re;
}
const RE2& agyEffortRE() {
  // Group 1 runs up to the dash before the effort and group 2 is the closing quote; the effort
  // itself is not captured, so a rewrite replaces just that word.
  static const RE2& re =
      *new RE2(R"((?i)(--model\s+"gemini-[0-9]+(?:\.[0-9]+)*-(?:flash|pro)-)(?:low|medium|high)("))");
  return re;
}

bool fullMatch(std::string_view s, const RE2& re) { return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re); }

std::string renderFlag(const std::string& tmpl, const std::string& value) {
  return util::replaceAll(tmpl, "{{model}}", value);
}

}  // namespace

const std::set<std::string>& knownReasoningEfforts() {
  static const auto& s =
      *new std::set<std::string>{"off", "none", "minimal", "low", "medium", "high", "xhigh", "max", "ultra"};
  return s;
}

std::string safeModelID(std::string_view model) {
  std::string_view t = util::trimSpace(model);
  return fullMatch(t, modelIDRE()) ? std::string(t) : "";
}

std::string safeModelArg(std::string_view arg) {
  std::string_view t = util::trimSpace(arg);
  return fullMatch(t, modelArgRE()) ? std::string(t) : "";
}

std::string modelRenderValue(std::string_view model, const HarnessAdapterManifest& m) {
  for (const auto& o : m.Models) {
    // Ids are compared with case here, and the first match decides: a blank arg ends the search
    // and the model id itself is used.
    if (o.ID != model) continue;
    if (!util::trimSpace(o.Arg).empty()) return safeModelArg(o.Arg);
    break;
  }
  return std::string(model);
}

long flagRenderIndex(std::string_view command, std::string_view flag) {
  if (flag.empty()) return -1;
  // The added spaces let a flag match at either end of the command but not inside a longer word.
  // They also make the result an offset into the unpadded command: "--model a" in "x --model a"
  // gives 2.
  std::string c = " " + std::string(command) + " ";
  std::string f = " " + std::string(flag) + " ";
  size_t p = c.find(f);
  return p == std::string::npos ? -1 : long(p);
}

std::string applyModelFlag(std::string_view command, std::string_view model, const HarnessAdapterManifest& m) {
  std::string cmd(command);
  std::string checked = safeModelID(model);
  std::string tmpl(util::trimSpace(m.ModelFlagTemplate));
  if (checked.empty() || tmpl.empty() || tmpl.find("{{model}}") == std::string::npos || util::trimSpace(cmd).empty())
    return cmd;
  if (m.ID == "hermes") return applyHermesModelFlag(cmd, checked);
  std::string value = modelRenderValue(checked, m);
  // Empty here means the entry's arg failed its check; the command stays as it is instead of
  // falling back to the id.
  if (value.empty()) return cmd;
  // An arg with spaces or parentheses only goes into a template that quotes it.
  if (!fullMatch(value, modelIDRE()) && tmpl.find("\"{{model}}\"") == std::string::npos) return cmd;
  std::string flag = renderFlag(tmpl, value);
  if (flagRenderIndex(cmd, flag) >= 0) return cmd;
  // The default model's flag is swapped where it stands, so the command never carries two model
  // flags from this template. With default a and model b, "x --model a -y" becomes "x --model b
  // -y".
  if (!m.DefaultModel.empty()) {
    std::string dv = modelRenderValue(m.DefaultModel, m);
    std::string dflag = dv.empty() ? "" : renderFlag(tmpl, dv);
    long p = flagRenderIndex(cmd, dflag);
    if (!dflag.empty() && p >= 0) return cmd.substr(0, size_t(p)) + flag + cmd.substr(size_t(p) + dflag.size());
  }
  return cmd + " " + flag;
}

std::string normalizedReasoningEffort(std::string_view effort, const HarnessAdapterManifest& m) {
  std::string e = util::toLower(util::trimSpace(effort));
  if (!fullMatch(e, effortRE())) return "";
  // The levels narrow the fixed names further; an empty level list refuses every effort.
  for (const auto& l : m.EffortLevels)
    if (util::equalFold(util::trimSpace(l), e)) return e;
  return "";
}

std::vector<std::string> reasoningLevelsFor(std::string_view model, std::string_view provider,
                                            const HarnessAdapterManifest& m) {
  // The provider matters only for this harness. When neither its own lookup nor an entry has
  // levels, the general rules below apply.
  if (m.ID == "hermes") {
    if (auto levels = hermesModelEffortLevels(provider, model); !levels.empty()) return levels;
    for (const auto& o : m.Models)
      if (util::equalFold(o.ID, model) && !o.EffortLevels.empty()) return o.EffortLevels;
  }
  if (util::trimSpace(model).empty()) return m.EffortLevels;
  for (const auto& o : m.Models) {
    if (!util::equalFold(o.ID, model)) continue;
    if (!o.EffortLevels.empty()) return o.EffortLevels;
    // With a synced catalog, an entry without levels means the model takes no effort. Otherwise
    // the search goes on and ends at the manifest's own levels.
    if (m.ModelCatalogSynced) return {};
  }
  if (m.ID == "agy") return {};
  return m.EffortLevels;
}

std::string normalizedRunReasoningEffort(std::string_view model, std::string_view provider, std::string_view effort,
                                         const HarnessAdapterManifest& m) {
  // Works on a copy whose levels are narrowed to this model, so the same check serves both cases
  // and the caller's manifest stays unchanged.
  HarnessAdapterManifest copy = m;
  copy.EffortLevels = reasoningLevelsFor(model, provider, m);
  return normalizedReasoningEffort(effort, copy);
}

std::string applyReasoningEffort(std::string_view command, std::string_view effort, const HarnessAdapterManifest& m) {
  std::string cmd(command);
  std::string e = normalizedReasoningEffort(effort, m);
  if (e.empty() || util::trimSpace(cmd).empty()) return cmd;
  // This comes before the "agy" case, so the suffix rewrite also needs a template holding the
  // placeholder.
  if (m.EffortFlagTemplate.find("{{effort}}") == std::string::npos) return cmd;
  if (m.ID == "agy" && RE2::PartialMatch(cmd, agyEffortRE())) {
    // With effort high, --model "gemini-3-pro-low" becomes --model "gemini-3-pro-high". A command
    // without such a name falls through to the ordinary flag.
    RE2::GlobalReplace(&cmd, agyEffortRE(), "\\1" + e + "\\2");
    return cmd;
  }
  std::string flag = util::replaceAll(m.EffortFlagTemplate, "{{effort}}", e);
  if (flagRenderIndex(cmd, flag) < 0) return cmd + " " + flag;
  return cmd;
}

}  // namespace harness
