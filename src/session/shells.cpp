/*
 * Gathers what a client is told about this machine: the shells it can start, the AI tools on the
 * PATH, the host and system description. Executable lookups go through lookPath, so a single test
 * hook redirects them. The WSL distribution names come from a mutex-guarded cache: wslDistros
 * answers at once with what it holds and leaves the slow listing to a detached thread running
 * refreshWSLDistros. The shell list and the capabilities therefore show new distributions only
 * after a refresh has finished.
 */
#include "session/shells.hpp"

#include <sched.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <mutex>
#include <thread>

#include "platform/shells_exec.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/process_run.hpp"
#include "util/strings.hpp"
#include "util/thread_guard.hpp"

namespace session {
namespace {

std::mutex gHooksMu;
ShellsTestHooks gHooks;

// Returns a copy, so a hook runs without gHooksMu held and may itself call code that reads or sets
// the hooks.
ShellsTestHooks hooks() {
  std::lock_guard lk(gHooksMu);
  return gHooks;
}

// argv must not be empty: its first element names the program in the error text.
util::Result<std::string> runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (auto h = hooks(); h.run) return h.run(argv, limit);
  util::ProcessOptions o;
  o.argv = argv;
  o.timeout = limit;
  util::ProcessResult r = util::runProcess(o);
  if (!r.started) return util::fail(r.startError);
  if (!r.ok()) return util::fail(argv[0] + (r.timedOut ? ": timed out" : ": failed"));
  return r.out;
}

// The WSL distribution cache.
struct WSLCache {
  std::mutex mu;
  std::vector<std::string> names;
  // While this is set, `next` is not looked at; the first finished refresh clears it and the time
  // takes over.
  bool due = true;  // no refresh yet: one is due at once
  util::SteadyTime next{};
  bool running = false;
};
WSLCache& wslCache() {
  static WSLCache c;
  return c;
}

// The affinity mask is asked first because it reflects limits on this process: pinned to 2 CPUs of
// a 16-CPU machine, it gives 2. The online count stands in when the mask cannot be read, and 1 is
// the floor.
const int gNumCPU = [] {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? (int)n : 1;
}();

// The program a session console runs for a shell name.
std::string shellProgram(std::string_view shell) {
  auto argv = platform::shellCommand(shell);
  if (argv.empty()) return "";
  std::string p = lookPath(argv[0]);
  return p.empty() ? argv[0] : p;
}

}  // namespace

ordered_json shellInfoJSON(const ShellInfo& s) {
  ordered_json o = ordered_json::object();
  o["name"] = s.name;
  o["label"] = s.label;
  if (!s.path.empty()) o["path"] = s.path;
  o["kind"] = s.kind;
  return o;
}

const std::vector<std::string>& aiCLINames() {
  static const std::vector<std::string> names = {"claude", "codex",    "gemini",   "agy", "grok",
                                                 "droid",  "openclaw", "opencode", "pi",  "ollama"};
  return names;
}

std::string lookPath(std::string_view name) {
  if (auto h = hooks(); h.lookPath) return h.lookPath(name);
  return platform::findExecutable(name);
}

std::vector<ShellInfo> windowsShells() {
  std::vector<ShellInfo> out;
  out.push_back({"cmd", "Default shell", shellProgram("cmd"), "native"});
  if (std::string bash = lookPath("bash"); !bash.empty())
    out.push_back({"bash", "Bash (login)", shellProgram("bash"), "native"});
  if (std::string pwsh = lookPath("pwsh"); !pwsh.empty()) out.push_back({"pwsh", "PowerShell 7", pwsh, "native"});
  // Reads the cache only, so listing shells does not wait for wsl.exe.
  for (const auto& d : wslDistros()) out.push_back({"wsl", "WSL: " + d, "wsl.exe -d " + d, "wsl"});
  return out;
}

std::vector<std::string> wslDistros() {
  if (lookPath("wsl.exe").empty()) return {};
  auto& c = wslCache();
  std::vector<std::string> copy;
  {
    std::lock_guard lk(c.mu);
    copy = c.names;
    // A refresh already under way counts as enough, however long it takes; otherwise one starts
    // when none has finished yet or `next` has passed.
    if (c.running || (!c.due && util::steadyNow() < c.next)) return copy;
    // Set under the same lock as the check, so two callers at once cannot both start a thread.
    c.running = true;
  }
  std::thread(util::guarded("shell list", [] { refreshWSLDistros(); })).detach();
  return copy;
}

// For ASCII names, dropping the NULs is all the UTF-16LE decoding needed: the bytes 55 00 62 00
// become "Ub".
std::vector<std::string> parseWSLList(std::string_view out) {
  std::string clean;
  clean.reserve(out.size());
  for (char ch : out)
    if (ch != '\0' && ch != '\r') clean.push_back(ch);
  std::vector<std::string> names;
  for (const auto& line : util::split(clean, "\n")) {
    std::string_view t = util::trimSpace(line);
    if (!t.empty()) names.emplace_back(t);
  }
  return names;
}

void refreshWSLDistros() {
  // Runs before the lock is taken, so callers of wslDistros can still read the old names during
  // the up to 4 seconds this may last.
  auto res = runProgram({"wsl.exe", "-l", "-q"}, std::chrono::seconds(4));
  auto& c = wslCache();
  std::lock_guard lk(c.mu);
  c.due = false;
  if (res) {
    c.names = parseWSLList(*res);
    c.next = util::steadyNow() + std::chrono::minutes(5);
  } else {
    c.next = util::steadyNow() + std::chrono::seconds(30);
  }
  // Cleared after failure as well as success; left set, it would block every later refresh.
  c.running = false;
}

std::map<std::string, std::string> probeAICLIs() {
  std::map<std::string, std::string> found;
  for (const auto& n : aiCLINames())
    if (std::string p = lookPath(n); !p.empty()) found[n] = p;
  return found;
}

std::string hostName() {
  char buf[256] = {0};
  // One byte less than the buffer is offered, so the zeroed last byte ends the string even if a
  // long name is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return std::string(util::trimSpace(buf));
}

std::string hostOS() { return "linux"; }

std::string hostArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  struct utsname u;
  return ::uname(&u) == 0 ? std::string(u.machine) : "unknown";
#endif
}

std::string hostLabel() {
  std::string h = hostName();
  if (h.empty()) h = "host";
  return h + " \xC2\xB7 " + hostOS() + "/" + hostArch();
}

json capabilities() {
  json clis = json::array();
  // The map is sorted by key, so the tools are listed alphabetically, not in the order of
  // aiCLINames.
  for (const auto& [name, path] : probeAICLIs()) clis.push_back(name);
  json o = json::object();
  o["os"] = hostOS();
  o["arch"] = hostArch();
  o["pty"] = "pty";
  o["ai_clis"] = clis;
  o["shells"] = windowsShells().size();
  // Stays false until a first refresh has stored a name, even on a host that has distributions.
  o["wsl"] = !wslDistros().empty();
  return o;
}

// Joins the distribution's name and the kernel, as in "Debian GNU/Linux 12 (Linux 6.1.0)"; without
// a readable name the kernel text stands alone.
std::string osVersion() {
  struct utsname u;
  if (::uname(&u) != 0) return "";
  std::string kernel = std::string(u.sysname) + " " + u.release;
  std::string pretty;
  if (auto rel = util::readFile("/etc/os-release", 64 << 10)) {
    for (const auto& line : util::split(*rel, "\n")) {
      std::string_view l = util::trimSpace(line);
      if (l.rfind("PRETTY_NAME=", 0) != 0) continue;
      // 12 is the length of "PRETTY_NAME=".
      std::string_view v = l.substr(12);
      // Quotes go only as a matching pair; the size check keeps a lone quote from counting as both
      // ends.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
      pretty = std::string(util::trimSpace(v));
    }
  }
  return pretty.empty() ? kernel : pretty + " (" + kernel + ")";
}

std::string runtimeVersion() { return std::string("g++ ") + __VERSION__ + " (C++23)"; }

int numCPU() { return gNumCPU; }

void setShellsTestHooks(ShellsTestHooks h) {
  std::lock_guard lk(gHooksMu);
  gHooks = std::move(h);
}

void resetWSLCacheForTest() {
  auto& c = wslCache();
  std::lock_guard lk(c.mu);
  c.names.clear();
  // Makes the next wslDistros call start a refresh whatever time `next` still holds.
  c.due = true;
  c.running = false;
}

bool wslRefreshRunningForTest() {
  auto& c = wslCache();
  std::lock_guard lk(c.mu);
  return c.running;
}

}  // namespace session
