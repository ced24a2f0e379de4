/*
 * Serves the notifier's events as JSON or as single SSE messages, and reads the per-session state
 * files that command-line tools leave in a directory. Those files are parsed one by one into a map
 * keyed by session, where a bad file is skipped without spoiling the rest. loadSessionCLIState()
 * puts a cache of one second in front of that scan, shared by all callers under one lock.
 */
#include "notify/event_routes.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "net/reply.hpp"
#include "notify/notifier.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/statepaths.hpp"
#include "util/timefmt.hpp"

namespace notify {
namespace {

using namespace std::chrono_literals;

// `mu` guards both other fields; an empty `map` means nothing is cached, whatever builtAt says.
struct CLICache {
  std::mutex mu;
  std::shared_ptr<const CLIStateMap> map;
  util::SteadyTime builtAt{};
};

CLICache& cliCache() {
  static CLICache c;
  return c;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// One state file; nullopt when it is malformed or has no session.
std::optional<std::pair<std::string, cliState>> parseCLIState(const std::string& text, util::WallTime now) {
  auto v = util::jsonDecodeFirst(text);
  if (!v || !v->is_object()) return std::nullopt;
  try {
    std::string sid = util::jstr(*v, "session").value_or("");
    if (sid.empty()) return std::nullopt;
    cliState c;
    // A missing or null field leaves 0, but a value of another kind, such as 12.5, rejects the
    // whole file.
    if (const json* p = util::jfield(*v, "contextUsedPct"); p && !p->is_null()) {
      if (!p->is_number_integer()) return std::nullopt;
      c.ContextPct = p->get<int64_t>();
    }
    c.Effort = util::jstr(*v, "effort").value_or("");
    int64_t updated = 0;
    if (const json* p = util::jfield(*v, "updated"); p && !p->is_null()) {
      if (!p->is_number_integer()) return std::nullopt;
      updated = p->get<int64_t>();
    }
    // Without a positive timestamp the age test is skipped and UpdatedAt stays empty.
    if (updated > 0) {
      // Clamped so a wild value cannot overflow the time arithmetic.
      updated = std::min<int64_t>(updated, 253402300799LL);
      util::WallTime at = util::fromUnixSeconds(updated);
      // Drops entries more than a day old. A time in the future gives a negative age and passes.
      if (now - at > 24h) return std::nullopt;
      c.UpdatedAt = util::rfc3339(at);
    }
    return std::make_pair(sid, c);
  } catch (const util::JsonTypeError&) { return std::nullopt; }
}

}  // namespace

// The blank line ends the SSE message; this relies on encodeEvent producing no line feed of its
// own.
void writeSSE(net::ResponseWriter& w, const Event& e) { w.write("data: " + encodeEvent(e) + "\n\n"); }

void serveEvents(notifier& n, net::ResponseWriter& w, net::Request&) {
  ordered_json list = ordered_json::array();
  for (const auto& e : n.list()) list.push_back(eventJSON(e));
  ordered_json out;
  out["events"] = std::move(list);
  net::writeJSON(w, out);
}

void handleEvents(net::ResponseWriter& w, net::Request& r) { serveEvents(processNotifier(), w, r); }

CLIStateMap readCLIStateDir(const std::string& dir) {
  CLIStateMap out;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened counts as no state, not as an error.
  if (!d) return out;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind("ctx_", 0) == 0 && endsWith(name, ".json")) names.push_back(name);
  }
  ::closedir(d);
  // readdir gives no fixed order. Sorting makes the result stable when two files name the same
  // session: "ctx_b.json" then overwrites "ctx_a.json".
  std::sort(names.begin(), names.end());
  const util::WallTime now = util::now();
  for (const auto& name : names) {
    std::string path = util::joinPath(dir, name);
    struct stat st {};
    // Regular files only: a pipe or device under that name would block the
    // reader.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The cap is applied before anything is parsed: a huge file is skipped.
    if (st.st_size > off_t(kCLIStateFileCap)) continue;
    // The cap is passed again because the file may have grown since stat.
    auto text = util::readFile(path, kCLIStateFileCap);
    if (!text) continue;
    if (auto parsed = parseCLIState(*text, now)) out[parsed->first] = parsed->second;
  }
  return out;
}

std::shared_ptr<const CLIStateMap> loadSessionCLIState() {
  CLICache& c = cliCache();
  // Held during the rebuild as well, so callers arriving together wait for one scan instead of
  // each starting their own.
  std::lock_guard lk(c.mu);
  auto now = util::steadyNow();
  if (c.map && now - c.builtAt < 1s) return c.map;
  // A new map replaces the old one rather than changing it, so pointers handed out earlier stay
  // valid and constant.
  c.map = std::make_shared<const CLIStateMap>(readCLIStateDir(util::joinPath(util::baseStateDir(), "sessionstate")));
  c.builtAt = now;
  return c.map;
}

void resetCLIStateCacheForTest() {
  CLICache& c = cliCache();
  std::lock_guard lk(c.mu);
  // Dropping the map is enough to force a rebuild, since the next load tests it before the age.
  c.map.reset();
}

}  // namespace notify
