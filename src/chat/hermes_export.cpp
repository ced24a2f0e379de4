/*
 * Reads Hermes conversations by running the `hermes` export command and converting its JSON into
 * chat turns, with a cache in front because each export starts a process. hermesChatTurns is the
 * entry point: it answers from the cache when it can, serves stale turns while a background thread
 * refreshes them, and otherwise waits for or runs an export itself. An export passes through
 * hermesExportRaw for the bytes and hermesTurns for the turns, and hermesPage cuts out the part
 * asked for. The cache and the set of running exports share one mutex, which is released while an
 * export runs.
 */
#include "chat/hermes_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "chat/turn_text.hpp"
#include "harness/install_status.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/process_run.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"
#include "util/thread_guard.hpp"
#include "util/timefmt.hpp"

namespace chat {
namespace {

constexpr auto kFreshFor = std::chrono::milliseconds(1500);
constexpr size_t kMaxEntries = 64;
constexpr auto kExportTimeout = std::chrono::milliseconds(25000);

struct hermesExportEntry {
  std::vector<chatTurn> turns;
  std::string title, model;
  util::WallTime fetched{};
  uint64_t ptySeq = 0;
  std::string err;
};

// At most one export per Hermes id runs at a time: a request that finds one
// running (in the foreground or a background refresh) waits for its end under
// `mu`. "Running" is state of its own, not a lock held by the exporting
// thread, so a refresh can be started on one thread and finished on another.
struct exportCache {
  std::mutex mu;
  std::condition_variable exportEnded;
  std::map<std::string, hermesExportEntry> entries;
  std::set<std::string> exporting;
};
exportCache& cache() {
  static auto& c = *new exportCache;  // never destroyed: background workers may outlive exit
  return c;
}

bool fresh(const hermesExportEntry& e, uint64_t ptySeq, util::WallTime now) {
  // An entry also stays fresh at any age while the terminal sequence number is unchanged; zero
  // means the caller has no number, so then age alone decides. Entries holding an error follow the
  // same rule, which keeps quick repeated requests from starting a failing export each time.
  return now - e.fetched < kFreshFor || (ptySeq != 0 && ptySeq == e.ptySeq);
}

// Marks the end of the export of `id` that its holder started, however the
// export ends.
struct exportRun {
  std::string id;
  // Takes the cache mutex, so it must not be destroyed on a thread that already holds it.
  ~exportRun() {
    std::lock_guard lk(cache().mu);
    cache().exporting.erase(id);
    cache().exportEnded.notify_all();
  }
};

hermesExport fetchAndConvert(const std::string& id) {
  std::string bytes;
  hermesExport raw = hermesExportRaw(id, bytes);
  if (!raw.err.empty()) return raw;
  return hermesTurns(bytes);
}

hermesExport servePage(const hermesExportEntry& e, int64_t after, int64_t limit) {
  return {hermesPage(e.turns, after, limit), e.title, e.model, e.err};
}

// Missing and null give an empty text, while another type throws. Callers catch this to fail the
// export or to give up on a name.
std::string trimmedText(const json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || it->is_null()) return "";
  if (!it->is_string()) throw util::JsonTypeError(std::string(key) + " is not a text");
  return std::string(util::trimSpace(it->get_ref<const std::string&>()));
}

}  // namespace

std::string hermesTS(double seconds) {
  // Written as a negated comparison so that NaN is refused too. Zero, the value used for a missing
  // timestamp, gives an empty time.
  if (!(seconds > 0) || !std::isfinite(seconds)) return "";
  double whole = std::floor(seconds);
  // The fraction is converted apart from the whole seconds: 1.5 becomes 1 s and 500000000 ns. One
  // large nanosecond count held in a double would lose its low digits.
  auto nanos = int64_t((seconds - whole) * 1e9);
  auto t = util::WallTime(std::chrono::duration_cast<util::WallTime::duration>(std::chrono::seconds(int64_t(whole)) +
                                                                               std::chrono::nanoseconds(nanos)));
  return util::rfc3339Nano(t);
}

bool hasToolCalls(std::string_view raw) {
  auto v = util::trimSpace(raw);
  return !(v.empty() || v == "null" || v == "[]" || v == "\"\"");
}

std::string hermesToolCallName(std::string_view raw) {
  std::string v(util::trimSpace(raw));
  if (v.empty() || v == "null" || v == "[]") return "";
  // The calls may arrive as a JSON text holding the list, so one layer of quoting is removed
  // before the list itself is decoded.
  if (v.size() > 1 && v.front() == '"') {
    auto s = util::jsonDecodeFirst(v);
    if (s && s->is_string()) v = std::string(util::trimSpace(s->get<std::string>()));
  }
  if (v.empty() || v == "null" || v == "[]") return "";
  auto list = util::jsonDecodeFirst(v);
  if (!list || !list->is_array() || list->empty()) return "";
  const json& first = (*list)[0];
  if (!first.is_object()) return "";
  try {
    // Both shapes are accepted, with the nested one first: {"function":{"name":"x"}} and
    // {"name":"x"} each give "x". Just the first call of the list is looked at.
    if (auto f = first.find("function"); f != first.end() && f->is_object()) {
      std::string n = trimmedText(*f, "name");
      if (!n.empty()) return n;
    }
    return trimmedText(first, "name");
  } catch (const std::exception&) { return ""; }
}

// Converts message by message, and a wrong type anywhere in the used fields discards all turns and
// returns just an error, so a half-read conversation is not shown as complete.
hermesExport hermesTurns(std::string_view bytes) {
  hermesExport out;
  size_t nl = bytes.find('\n');
  std::string_view line = (nl == std::string_view::npos || nl == 0) ? bytes : bytes.substr(0, nl);
  auto v = util::jsonDecodeFirst(line);
  if (!v) return {{}, "", "", "hermes export: " + v.error()};
  if (!v->is_object()) return {{}, "", "", "hermes export: not an object"};
  try {
    out.title = trimmedText(*v, "title");
    out.model = trimmedText(*v, "model");
    auto ms = v->find("messages");
    if (ms != v->end() && !ms->is_null() && !ms->is_array()) throw util::JsonTypeError("messages is not a list");
    int64_t seq = 0;
    if (ms != v->end() && ms->is_array()) {
      for (const auto& m : *ms) {
        // Counts messages that yield no turn as well, so seq is the 1-based position in the export
        // and does not depend on what is filtered out.
        ++seq;
        if (!m.is_object()) throw util::JsonTypeError("message is not an object");
        // "id" and "active" are not used and not checked, so a changed type
        // there does not fail the export.
        std::string role = util::toLower(trimmedText(m, "role"));
        std::string text = trimmedText(m, "content");
        std::string toolName = trimmedText(m, "tool_name");
        std::string reasoning = trimmedText(m, "reasoning");
        std::string calls;
        if (auto c = m.find("tool_calls"); c != m.end()) calls = c->dump();
        double ts = 0;
        if (auto t = m.find("timestamp"); t != m.end() && !t->is_null()) {
          if (!t->is_number()) throw util::JsonTypeError("timestamp is not a number");
          ts = t->get<double>();
        }
        std::string when = hermesTS(ts);
        // Reasoning becomes a turn of its own ahead of its message and shares that message's seq.
        // hermesPage relies on this when it keeps equal numbers together.
        if (!reasoning.empty())
          if (auto r = chatReasoningTurn(seq, when, "", reasoning)) out.turns.push_back(std::move(*r));
        // A message with tool calls is treated as a tool turn whatever its role, and its content
        // is not shown.
        bool tool = role == "tool" || !toolName.empty() || hasToolCalls(calls);
        if (tool) {
          std::string name = !toolName.empty() ? toolName : hermesToolCallName(calls);
          if (name.empty()) name = "tool";
          // Neighbouring tool messages collapse into one turn that keeps the first one's seq and
          // time and counts the rest in toolRun. A real name replaces the placeholder "tool": an
          // unnamed call followed by "grep" gives one turn named "grep" with toolRun 2.
          if (!out.turns.empty() && out.turns.back().role == "tool") {
            auto& last = out.turns.back();
            last.toolRun++;
            if (last.tool.empty() || last.tool == "tool") last.tool = name;
          } else {
            chatTurn t;
            t.seq = seq;
            t.role = "tool";
            t.tool = name;
            t.ts = when;
            t.empty = true;
            t.toolRun = 1;
            out.turns.push_back(std::move(t));
          }
          continue;
        }
        if ((role == "user" || role == "assistant") && !text.empty()) {
          if (role == "user" && harnessPlumbing(text)) continue;
          chatTurn t;
          t.seq = seq;
          t.role = role;
          t.text = text;
          t.ts = when;
          out.turns.push_back(std::move(t));
        }
      }
    }
  } catch (const std::exception& e) { return {{}, "", "", std::string("hermes export: ") + e.what()}; }
  return out;
}

hermesExport hermesExportRaw(const std::string& hermesID, std::string& bytes) {
  std::string dir = util::baseStateDir() + "/chat-cache";
  if (auto made = util::ensureDir(dir, 0700); !made) return {{}, "", "", made.error()};
  std::string path = dir + "/hermes-export-XXXXXX.jsonl";
  // The 6 is the length of the ".jsonl" suffix after the XXXXXX that mkostemps replaces in place,
  // so changing the suffix means changing this number.
  int fd = ::mkostemps(path.data(), 6, O_CLOEXEC);  // 0600
  if (fd < 0) return {{}, "", "", "hermes export: cannot create a temporary file"};
  // Only the name is needed, since the command writes to the file by its path.
  if (::close(fd) != 0) {
    ::unlink(path.c_str());
    return {{}, "", "", "hermes export: cannot close the temporary file"};
  }
  // From here on, every return removes the temporary file, including those after a failed or
  // timed-out run.
  struct removeOnExit {
    std::string p;
    ~removeOnExit() { ::unlink(p.c_str()); }
  } guard{path};
  // Looked up on the PATH the sessions get, like every harness tool.
  std::string program = harness::lookPathFirstWord("hermes");
  if (program.empty()) return {{}, "", "", "hermes export: hermes not found"};
  util::ProcessOptions o;
  o.argv = {program, "sessions", "export", "--format", "jsonl", "--session-id", hermesID, path};
  auto e = env::environ();
  e.push_back("NO_COLOR=1");
  e.push_back("PYTHONIOENCODING=utf-8");
  o.env = std::move(e);
  o.timeout = kExportTimeout;
  // Bounds the captured console output to 65536 bytes; the conversation itself goes to the file.
  o.outputCap = 64 << 10;
  o.newSession = true;
  auto r = util::runProcess(o);
  if (!r.started) return {{}, "", "", "hermes export: " + r.startError};
  if (r.timedOut) return {{}, "", "", "hermes export: timed out"};
  if (!r.ok()) return {{}, "", "", "hermes export: exit status " + std::to_string(r.exitCode)};
  auto data = util::readFile(path);
  if (!data) return {{}, "", "", "hermes export: " + data.error()};
  bytes = std::move(*data);
  return {};
}

std::vector<chatTurn> hermesPage(const std::vector<chatTurn>& turns, int64_t after, int64_t limit) {
  std::vector<chatTurn> out;
  for (size_t i = 0; i < turns.size(); ++i) {
    if (turns[i].seq <= after) continue;
    if (limit >= 1 && int64_t(out.size()) >= limit) {
      // Turns sharing the last seq are added even beyond the limit. With seqs 5, 5, 6 and a limit
      // of 1 both fives are returned; otherwise the next request, with `after` at 5, would skip
      // the second for good. A limit below 1 means no limit.
      if (!out.empty() && turns[i].seq == out.back().seq) {
        out.push_back(turns[i]);
        continue;
      }
      break;
    }
    out.push_back(turns[i]);
  }
  return out;
}

// ptySeq is the caller's number from before the export and is stored with the result. Output that
// raises the number while the export runs therefore makes the entry count as changed on a later
// request.
hermesExport hermesChatTurns(const std::string& rawID, int64_t after, int64_t limit, uint64_t ptySeq) {
  std::string id(util::trimSpace(rawID));
  if (id.empty()) return {{}, "", "", "hermes session not found"};
  auto& c = cache();
  std::unique_lock lk(c.mu);
  if (auto it = c.entries.find(id); it != c.entries.end()) {
    if (fresh(it->second, ptySeq, util::now())) return servePage(it->second, after, limit);
    if (it->second.err.empty() && !it->second.turns.empty()) {
      // Stale turns are served at once while one refresh runs behind them.
      auto page = servePage(it->second, after, limit);
      page.err.clear();
      // insert reports whether the id was newly added, so just one request starts the refresh and
      // the others return the stale page without waiting.
      if (c.exporting.insert(id).second) {
        try {
          std::thread(util::guarded("hermes refresh", [id, ptySeq] {
            exportRun running{id};
            auto got = fetchAndConvert(id);
            // A failed or empty refresh leaves the old turns and their fetch time in place, so a
            // later request can try again. The inner lock ends before `running` is destroyed,
            // which locks the same mutex.
            if (got.err.empty() && !got.turns.empty()) {
              std::lock_guard clk(cache().mu);
              cache().entries[id] = {std::move(got.turns), got.title, got.model, util::now(), ptySeq, ""};
            }
          })).detach();
        } catch (const std::exception& e) {
          c.exporting.erase(id);
          util::logf("[hermes] refresh not started: %s", e.what());
        }
      }
      return page;
    }
  }
  // Marks when waiting began. A result fetched after this moment is accepted even if it is no
  // longer fresh or holds an error, so waiters share one export instead of each running another in
  // turn.
  auto t0 = util::now();
  c.exportEnded.wait(lk, [&] { return !c.exporting.contains(id); });
  if (auto it = c.entries.find(id);
      it != c.entries.end() && (fresh(it->second, ptySeq, util::now()) || it->second.fetched > t0))
    return servePage(it->second, after, limit);
  // Marked under the same lock that saw no running export, so two waiters woken together cannot
  // both start one.
  c.exporting.insert(id);
  lk.unlock();
  hermesExport got;
  try {
    got = fetchAndConvert(id);
  } catch (...) {
    // The mutex is free here, so the guard's destructor can take it, clear the mark and wake the
    // waiters before the exception goes on.
    exportRun ended{id};
    throw;
  }
  lk.lock();
  // The entry is in place before the waiters are woken.
  c.exporting.erase(id);
  c.exportEnded.notify_all();
  auto& e = c.entries[id];
  e = {std::move(got.turns), got.title, got.model, util::now(), ptySeq, got.err};
  hermesExport page = servePage(e, after, limit);
  // Past 64 entries the one fetched longest ago is dropped, but not the one just stored. The page
  // was copied before this, so erasing does not affect it.
  if (c.entries.size() > kMaxEntries) {
    auto oldest = c.entries.end();
    for (auto i = c.entries.begin(); i != c.entries.end(); ++i)
      if (oldest == c.entries.end() || i->second.fetched < oldest->second.fetched) oldest = i;
    if (oldest != c.entries.end() && oldest->first != id) c.entries.erase(oldest);
  }
  return page;
}

void hermesCacheClearForTest() {
  std::unique_lock lk(cache().mu);
  // Waits for running exports first, since a background refresh could otherwise put its entry back
  // after the clear.
  cache().exportEnded.wait(lk, [] { return cache().exporting.empty(); });
  cache().entries.clear();
}

}  // namespace chat
