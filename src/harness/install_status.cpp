/*
 * Works out whether a harness's tool is present on this PC and where, and tests file probes.
 * harnessRuntimeStatus stops at the first source that knows the tool: depending on the id, that is
 * the PATH, WSL, the shell list, this executable or the session host's tool map. WSL answers come
 * from a cache behind a mutex: wslCommandPath hands back what is stored and has runWSLLookup
 * refresh it in the background. A first call therefore usually gives "", and a later one the path.
 */
#include "harness/install_status.hpp"

#include <glob.h>
#include <sys/stat.h>

#include <mutex>

#include <re2/re2.h>

#include "harness/background.hpp"
#include "harness/builtin_table.hpp"
#include "harness/cli_run.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"

namespace harness {

std::string lookPathFirstWord(std::string_view command) {
  auto words = util::fields(command);
  if (words.empty()) return "";
  return lookPathForSessions(words[0]);
}

namespace {

bool isFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

// A custom manifest is settled by its command alone. A built-in whose own branch finds nothing is
// not yet missing: it falls through to the tool map and then the PATH. A null `tools` skips the
// map.
std::pair<std::string, std::string> harnessRuntimeStatus(const std::map<std::string, std::string>* tools,
                                                         const std::vector<ShellEntry>& shells,
                                                         const HarnessAdapterManifest& m) {
  if (!m.Builtin) {
    if (std::string p = lookPathFirstWord(firstHarnessCommand(m)); !p.empty()) return {"installed", p};
    return {"custom", ""};
  }
  const std::string& id = m.ID;
  if (id == "openclaw" || id == "opencode" || id == "cursor-agent") {
    if (std::string p = lookPathFirstWord(firstHarnessCommand(m)); !p.empty()) return {"installed", p};
    if (std::string w = wslCommandPath(id); !w.empty()) return {"installed", "wsl:" + w};
  } else if (id == "wsl-bash") {
    // Two passes, so that a shell of kind "wsl" wins over one merely named "bash", even when the
    // latter comes first in the list.
    for (const auto& s : shells)
      if (s.kind == "wsl") return {"installed", s.path};
    for (const auto& s : shells)
      if (s.name == "bash" || s.name == "wsl") return {"installed", s.path};
  } else if (id == "powershell") {
    for (const auto& s : shells)
      if (s.name == "powershell" || s.name == "pwsh") return {"installed", s.path};
  } else if (id == "gemini-live") {
    if (std::string exe = util::executablePath(); !exe.empty() && isFile(exe)) return {"installed", exe};
  }
  std::string entry = m.EntryPoint;
  // The map is searched without the ending: "tool.cmd" has 8 characters, is cut to 4 and looked up
  // as "tool".
  if (entry.size() > 3 && entry.ends_with(".cmd")) entry.resize(entry.size() - 4);
  if (tools) {
    auto it = tools->find(entry);
    if (it != tools->end() && !it->second.empty()) return {"installed", it->second};
  }
  if (std::string p = lookPathFirstWord(firstHarnessCommand(m)); !p.empty()) return {"installed", p};
  return {"missing", ""};
}

bool probeMatches(std::string_view probe) {
  for (const auto& raw : util::split(probe, "|")) {
    std::string alt(util::trimSpace(raw));
    if (alt.empty()) continue;
    // "~name" is not expanded. Slashes after "~" are dropped before joining, so "~//bin" means
    // "bin" under the home folder; with no home folder the alternative is skipped.
    if (alt == "~" || alt.starts_with("~/")) {
      std::string home = util::homeDir();
      if (home.empty()) continue;
      std::string rest = alt.substr(1);
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      alt = rest.empty() ? home : util::joinPath(home, rest);
    }
    if (alt.find_first_of("*?[") != std::string::npos) {
      glob_t g{};
      int rc = ::glob(alt.c_str(), GLOB_NOSORT, nullptr, &g);
      // glob returns nonzero when nothing matches, so a miss and an error both move on to the next
      // alternative.
      bool hit = rc == 0 && g.gl_pathc > 0;
      ::globfree(&g);
      if (hit) return true;
      continue;
    }
    struct stat st;
    if (::stat(alt.c_str(), &st) == 0) return true;
  }
  return false;
}

namespace {

struct WSLEntry {
  // Last path found; a later lookup that finds nothing leaves it in place.
  std::string path;
  util::SteadyTime checked{};
  bool finished = false;
  // Set by the caller that starts a lookup, which keeps others from starting a second one for the
  // same name.
  bool running = false;
};

struct WSLCache {
  std::mutex mu;
  std::map<std::string, WSLEntry> entries;
};

WSLCache& wslCache() {
  static auto& c = *new WSLCache;  // never destroyed: background workers may outlive exit
  return c;
}

const RE2& wslNameRE() {
  static const RE2& re = *new RE2("^[a-z0-9-]+$");  // never destroyed, as above
  return re;
}

// The name becomes part of a shell command line, so it must have matched wslNameRE first. The
// command may take up to 8 s and runs before the lock is taken, so readers are not held up. A
// caught exception still reaches the update below; otherwise `running` would stay set and block
// further lookups.
void runWSLLookup(std::string name) {
  std::string found;
  try {
    auto r = runHarnessCLI("wsl:sh", {"-lc", "command -v " + name}, std::chrono::seconds(8));
    if (r.ok()) found = acceptWSLLookup(r.out);
  } catch (const std::exception& e) { util::logf("harness: WSL lookup of %s: %s", name.c_str(), e.what()); }
  auto& c = wslCache();
  std::lock_guard lk(c.mu);
  auto& e = c.entries[name];
  if (!found.empty()) e.path = found;
  e.checked = util::steadyNow();
  e.finished = true;
  e.running = false;
}

}  // namespace

std::string acceptWSLLookup(std::string_view out) {
  std::string_view t = util::trimSpace(out);
  if (t.empty() || t.front() != '/') return "";
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  if (t.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return "";
  return std::string(t);
}

std::string wslCommandPath(std::string_view name) {
  if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), wslNameRE())) return "";
  if (lookPathForSessions("wsl.exe").empty()) return "";
  auto& c = wslCache();
  std::string key(name);
  {
    std::lock_guard lk(c.mu);
    auto& e = c.entries[key];
    if (e.running) return e.path;
    if (e.finished) {
      auto age = util::steadyNow() - e.checked;
      // A miss is retried after 5 s, a hit after 30 s. A path stored 31 s ago is still returned by
      // this call, while a new lookup starts.
      auto fresh = e.path.empty() ? std::chrono::seconds(5) : std::chrono::seconds(30);
      if (age < fresh) return e.path;
    }
    e.running = true;
  }
  // When no worker could be started, the flag is cleared so that the next call tries again.
  if (!startBackground([key] { runWSLLookup(key); })) {
    std::lock_guard lk(c.mu);
    c.entries[key].running = false;
  }
  std::lock_guard lk(c.mu);
  return c.entries[key].path;
}

void resetWSLCacheForTest() {
  auto& c = wslCache();
  std::lock_guard lk(c.mu);
  c.entries.clear();
}

bool wslLookupRunningForTest(std::string_view name) {
  auto& c = wslCache();
  std::lock_guard lk(c.mu);
  auto it = c.entries.find(std::string(name));
  return it != c.entries.end() && it->second.running;
}

}  // namespace harness
