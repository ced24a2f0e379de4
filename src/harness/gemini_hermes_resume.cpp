// Gemini CLI and Hermes resume: the Gemini chats folder of a working folder
// and its newest conversation, the Hermes launch flags, its session ids and
// the session list command.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "harness/builtin_table.hpp"
#include "harness/codex_meta.hpp"
#include "harness/conversation_id.hpp"
#include "harness/install_status.hpp"
#include "harness/resume.hpp"
#include "harness/resume_cwd.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json_read.hpp"
#include "util/process_run.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"

namespace harness {
namespace {

const std::vector<std::string> kGeminiFirstWords = {"gemini", "gemini.cmd"};
// Old snapshot files may still name the launcher of another PC.
const char* kHermesFirstWords[] = {"C:\\AI\\Tools\\hermes.bat", "hermes", "hermes.bat", "hermes.exe"};
const char* kHermesLauncher = "hermes";

}  // namespace

std::string geminiHomeDir() {
  std::string home = util::homeDir();
  return home.empty() ? "" : util::joinPath(home, ".gemini");
}

// Finds the folder's entry under "projects" in projects.json and builds the chats path from its
// value: a value of "app" gives tmp/app/chats below the Gemini home. Both sides are compared as
// resumeCwdKey values, so spellings with the same key match. A missing file, unexpected JSON or no
// entry gives "".
std::string geminiChatsDir(std::string_view workspace) {
  std::string home = geminiHomeDir();
  std::string key = resumeCwdKey(workspace);
  if (home.empty() || key.empty()) return "";
  auto data = util::readFile(util::joinPath(home, "projects.json"), 8u << 20);
  if (!data) return "";
  nlohmann::json j = util::jsonParse(*data);
  if (!j.is_object()) return "";
  auto p = j.find("projects");
  if (p == j.end() || !p->is_object()) return "";
  for (auto it = p->begin(); it != p->end(); ++it) {
    if (resumeCwdKey(it.key()) != key) continue;
    // The first entry with the same key decides: an unusable value ends the search instead of
    // trying later entries.
    if (!it.value().is_string()) return "";
    const std::string& slug = it.value().get_ref<const std::string&>();
    // The slug becomes a path element: nothing that could leave "tmp".
    if (slug.empty() || slug.find('/') != std::string::npos || slug.find('\\') != std::string::npos ||
        slug.find("..") != std::string::npos)
      return "";
    return util::joinPath(util::joinPath(util::joinPath(home, "tmp"), slug), "chats");
  }
  return "";
}

// Works from the head line alone, so a file whose head line is not a JSON object by itself gives
// no id, whatever follows. A missing "kind" is accepted, but one other than "main" is not.
std::string readGeminiSessionID(const std::string& path) {
  auto head = readHeadLine(path, 65536);
  if (!head) return "";
  nlohmann::json j = util::jsonParse(*head);
  if (!j.is_object()) return "";
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string kind = str("kind"), id = str("sessionId");
  if (!kind.empty() && kind != "main") return "";
  return isConversationUUID(id) ? id : "";
}

namespace {

// Gemini CLI resumes only a conversation with something in it: a user
// message that is not a command ("/...", "?..."), or an answer with text,
// tool calls or thoughts. A session it started and never used is written
// too, and `--resume <id>` of one fails ("No previous sessions found").
std::string geminiPartsText(const nlohmann::json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  // Parts are joined with nothing between them: ["a", {"text": "b"}] gives "ab". Parts without
  // text add nothing.
  auto part = [&](const nlohmann::json& p) {
    if (p.is_string()) out += p.get<std::string>();
    else if (p.is_object())
      if (auto t = p.find("text"); t != p.end() && t->is_string()) out += t->get<std::string>();
  };
  if (content.is_array())
    for (const auto& p : content) part(p);
  else part(content);
  return out;
}

// Besides commands, text opening with one of the two context tags does not count. Trimming comes
// first, so "  /help" is still seen as a command.
bool geminiUserTextCounts(std::string_view text) {
  text = util::trimSpace(text);
  return !text.empty() && !text.starts_with("/") && !text.starts_with("?") && !text.starts_with("<session_context>") &&
         !text.starts_with("<hook_context>");
}

bool geminiMessageResumable(const nlohmann::json& m) {
  auto type = m.find("type");
  if (type == m.end() || !type->is_string()) return false;
  auto content = m.find("content");
  std::string text = content == m.end() ? std::string() : geminiPartsText(*content);
  if (*type == "user") return geminiUserTextCounts(text);
  // Records of other types never make a conversation resumable, even when they hold text.
  if (*type != "gemini") return false;
  auto nonEmpty = [&](const char* k) {
    auto it = m.find(k);
    return it != m.end() && it->is_array() && !it->empty();
  };
  return !util::trimSpace(text).empty() || nonEmpty("toolCalls") || nonEmpty("thoughts");
}

// The conversation as Gemini CLI's own reader rebuilds it, as far as
// resuming goes: message records, later edits of their content, removals
// and rewinds.
struct GeminiConversation {
  struct Msg {
    std::string id;
    bool user = false;
    bool resumable = false;
  };
  // Kept in conversation order, which a rewind relies on, and with one entry per id, which add
  // keeps up.
  std::vector<Msg> msgs;

  // The pointer goes into the vector, so it holds only until msgs is next changed.
  Msg* find(const std::string& id) {
    for (auto& m : msgs)
      if (m.id == id) return &m;
    return nullptr;
  }
  void add(const nlohmann::json& m) {
    auto id = m.find("id");
    if (id == m.end() || !id->is_string()) return;
    Msg next{id->get<std::string>(), m.value("type", nlohmann::json()) == "user", geminiMessageResumable(m)};
    // A repeated id overwrites the earlier record in its old place, so a later rewind still cuts
    // at the right point.
    if (Msg* old = find(next.id)) *old = next;
    else msgs.push_back(std::move(next));
  }
  void patch(const nlohmann::json& p) {
    auto id = p.find("id");
    auto content = p.find("content");
    if (id == p.end() || !id->is_string() || content == p.end() || content->is_null()) return;
    Msg* m = find(id->get<std::string>());
    if (!m) return;
    std::string text = geminiPartsText(*content);
    // New text decides a user message both ways. For an answer it can only switch the flag on:
    // tool calls or thoughts may have set it, and those are not looked at here.
    if (m->user) m->resumable = geminiUserTextCounts(text);
    else if (!util::trimSpace(text).empty()) m->resumable = true;
  }
  // Applies one record, taken as the first kind that fits: rewind, patch, single message, then
  // whole list. Anything that is not an object is ignored, so an unreadable line does not stop the
  // ones after it.
  void line(const nlohmann::json& r) {
    if (!r.is_object()) return;
    if (auto to = r.find("$rewindTo"); to != r.end() && to->is_string()) {
      auto it = std::find_if(msgs.begin(), msgs.end(), [&](const Msg& m) { return m.id == *to; });
      // The named message goes along with everything after it: a, b, c rewound to b leaves a. An
      // id that is not in the list clears them all.
      msgs.erase(it == msgs.end() ? msgs.begin() : it, msgs.end());
      return;
    }
    if (auto p = r.find("$patch"); p != r.end()) {
      if (!p->is_object()) return;
      // A patch may edit one message directly, carry several edits in "updates" and list removals
      // in "removeIds". All three are applied, removals last.
      patch(*p);
      if (auto u = p->find("updates"); u != p->end() && u->is_array())
        for (const auto& one : *u)
          if (one.is_object()) patch(one);
      if (auto rm = p->find("removeIds"); rm != p->end() && rm->is_array())
        for (const auto& id : *rm)
          if (id.is_string()) std::erase_if(msgs, [&](const Msg& m) { return m.id == id; });
      return;
    }
    if (auto id = r.find("id"); id != r.end() && id->is_string()) return add(r);
    // A whole list: a metadata update, or the older one-document form.
    const nlohmann::json* list = nullptr;
    // A record with a "$set" object is judged by that alone; a "messages" list beside it is not
    // looked at.
    if (auto set = r.find("$set"); set != r.end() && set->is_object()) {
      if (auto ms = set->find("messages"); ms != set->end() && ms->is_array()) list = &*ms;
    } else if (auto ms = r.find("messages"); ms != r.end() && ms->is_array()) {
      list = &*ms;
    }
    if (!list) return;
    // The list replaces what was gathered so far instead of adding to it.
    msgs.clear();
    for (const auto& m : *list)
      if (m.is_object()) add(m);
  }
  bool resumable() const {
    return std::any_of(msgs.begin(), msgs.end(), [](const Msg& m) { return m.resumable; });
  }
};

}  // namespace

// Replays the file record by record and asks at the end whether a message that counts is left,
// since a later rewind or removal can take away what an earlier line added. A file that cannot be
// read is not resumable.
bool geminiSessionResumable(const std::string& path) {
  // Far beyond any conversation a user would resume; a larger file is not read.
  constexpr size_t kMaxSessionFile = 256u << 20;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Too large to check, so it is taken as resumable and a very long conversation is not passed
  // over.
  if (size_t(st.st_size) > kMaxSessionFile) return true;
  auto body = util::readFile(path, kMaxSessionFile);
  if (!body) return false;
  GeminiConversation c;
  std::string_view rest = *body;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack a newline; the rest is then emptied, which ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (util::trimSpace(line).empty()) continue;
    c.line(util::jsonParse(line));
  }
  // The older form is one document over many lines.
  if (c.msgs.empty() && path.ends_with(".json")) c.line(util::jsonParse(*body));
  return c.resumable();
}

// Returns the id and a reason. Files are tried newest first until one is usable. With an unused
// session at time 20 and usable A and B both at time 10, the answer is an empty id with the
// ambiguity text; with B older than A it is A. Both strings are empty when nothing qualifies.
std::pair<std::string, std::string> newestGeminiSessionID(const std::string& chatsDir) {
  if (chatsDir.empty()) return {};
  DIR* d = ::opendir(chatsDir.c_str());
  if (!d) return {};
  struct entry {
    std::string path;
    struct timespec at;
  };
  std::vector<entry> files;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!name.starts_with("session-") || !(name.ends_with(".jsonl") || name.ends_with(".json"))) continue;
    std::string p = util::joinPath(chatsDir, name);
    struct stat st {};
    // A file that vanished since it was listed fails here and is skipped.
    if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    files.push_back({p, st.st_mtim});
  }
  ::closedir(d);
  auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  std::sort(files.begin(), files.end(), [&](const entry& a, const entry& b) {
    if (!same(a.at, b.at)) return a.at.tv_sec != b.at.tv_sec ? a.at.tv_sec > b.at.tv_sec : a.at.tv_nsec > b.at.tv_nsec;
    // Equal times fall back to the path, so the order does not depend on how the directory lists
    // its files.
    return a.path > b.path;
  });
  // A conversation Gemini would refuse to resume (nothing said in it yet)
  // is no candidate.
  auto usableID = [](const std::string& path) {
    std::string id = readGeminiSessionID(path);
    // The id is checked first because it needs only the head of the file, while the second test
    // reads the whole body.
    return id.empty() || !geminiSessionResumable(path) ? std::string() : id;
  };
  for (size_t i = 0; i < files.size(); ++i) {
    std::string id = usableID(files[i].path);
    if (id.empty()) continue;
    // Only files with exactly the same time, down to the nanosecond, can compete. Two files
    // holding the same id are no conflict.
    for (size_t k = i + 1; k < files.size() && same(files[k].at, files[i].at); ++k) {
      std::string other = usableID(files[k].path);
      if (!other.empty() && other != id) return {"", "ambiguous: 2+ equally-new gemini sessions in " + chatsDir};
    }
    return {id, ""};
  }
  return {};
}

// Several files may carry one id, so the most recently changed is returned; on equal times the
// first one listed stays. The id is compared as written, so letter case matters.
std::string geminiSessionFileOf(const std::string& chatsDir, std::string_view id) {
  if (chatsDir.empty() || !isConversationUUID(id)) return "";
  DIR* d = ::opendir(chatsDir.c_str());
  if (!d) return "";
  std::string best;
  struct timespec bestAt {};
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!name.starts_with("session-") || !(name.ends_with(".jsonl") || name.ends_with(".json"))) continue;
    std::string p = util::joinPath(chatsDir, name);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || readGeminiSessionID(p) != id) continue;
    if (best.empty() || st.st_mtim.tv_sec > bestAt.tv_sec ||
        (st.st_mtim.tv_sec == bestAt.tv_sec && st.st_mtim.tv_nsec > bestAt.tv_nsec)) {
      best = p;
      bestAt = st.st_mtim;
    }
  }
  ::closedir(d);
  return best;
}

// Returns the command that resumes the folder's newest conversation, or "" when resuming is
// switched off, the run line is not a Gemini one, no single conversation is found or the guard
// refuses it. A null guard means no check.
std::string geminiResumeRun(std::string_view runLine, std::string_view workspace, const ResumeGuard* guard,
                            std::string* guessed) {
  if (env::get("QZ_HARNESS_RESUME") == "0") return "";
  auto [rest, ok] = harnessResumeRest(runLine, kGeminiFirstWords);
  if (!ok) return "";
  // Gemini CLI's conversations carry no mark of the session that made them:
  // the newest of the folder is always a guess.
  const std::string chats = geminiChatsDir(workspace);
  // The reason is dropped, so equally new conversations are treated like none and no resume line
  // is made.
  std::string id = newestGeminiSessionID(chats).first;
  if (id.empty()) return "";
  if (guard && !guard->allows(id, conversationBegan(geminiSessionFileOf(chats, id)))) return "";
  // Written only once the guard has let the id through; on the earlier returns the caller's string
  // is untouched.
  if (guessed) *guessed = id;
  return renderResumeTemplate("gemini", id, rest);
}

bool isHermesSessionID(std::string_view id) {
  static const RE2 re("[0-9]{8}_[0-9]{6}_[0-9a-fA-F]{4,16}");
  return RE2::FullMatch(re2::StringPiece(id.data(), id.size()), re);
}

// Returns the flags worth keeping for a resumed launch, and whether the line was understood.
// "hermes -r OLD -m x" gives "-m x" and true. An empty line is fine and has no flags, but an
// unknown first word or a word that belongs to no flag gives false.
std::pair<std::string, bool> hermesLaunchFlags(std::string_view runLine) {
  auto w = util::fields(util::trimSpace(runLine));
  if (w.empty()) return {"", true};
  bool known = false;
  for (const char* f : kHermesFirstWords) known = known || w[0] == f;
  if (!known) return {"", false};
  std::vector<std::string> kept;
  // Each kept flag may take one value: in "hermes -m a b" the word b has no flag and the line is
  // refused.
  bool valueMayFollow = false;
  for (size_t i = 1; i < w.size(); ++i) {
    if (w[i].starts_with("-")) {
      // Lower-cased for the comparison only; kept flags stay as typed.
      std::string l = util::toLower(w[i]);
      valueMayFollow = false;
      if (l == "-r" || l == "--resume") {
        ++i;  // the old id goes with its flag
        continue;
      }
      // Dropped without a value, so a plain word straight after it makes the line fail.
      if (l == "-c" || l == "--continue") continue;
      kept.push_back(w[i]);
      valueMayFollow = true;
      continue;
    }
    if (!valueMayFollow) return {"", false};
    kept.push_back(w[i]);
    valueMayFollow = false;
  }
  return {util::join(kept, " "), true};
}

// Fills the built-in "hermes" resume template with the id and puts the kept launch flags behind
// it. Any doubt about the id or the run line gives "".
std::string hermesResumeRun(std::string_view runLine, std::string_view hermesID) {
  if (env::get("QZ_HARNESS_RESUME") == "0") return "";
  std::string id(util::trimSpace(hermesID));
  if (!isHermesSessionID(id)) return "";
  auto [flags, ok] = hermesLaunchFlags(runLine);
  if (!ok) return "";
  std::string tmpl;
  for (const auto& h : harness::builtinHarnesses())
    if (h.ID == "hermes") tmpl = std::string(util::trimSpace(h.ResumeTemplate));
  // Without the placeholder the command could not name the conversation, so none is returned.
  if (tmpl.find("{{id}}") == std::string::npos) return "";
  std::string out = util::replaceAll(tmpl, "{{id}}", id);
  if (!flags.empty()) out += " " + flags;
  return out;
}

// Reads the start time out of the id itself: characters 0 to 7 are the date and 9 to 14 the time,
// so "093015" there means 09:30:15 local time.
std::pair<std::chrono::system_clock::time_point, bool> hermesIDBornAt(std::string_view id) {
  if (!isHermesSessionID(id)) return {{}, false};
  std::string s(id);
  std::tm tm{};
  // The pattern has already proved these places to be digits, so stoi cannot throw. The tm fields
  // count years from 1900 and months from 0.
  tm.tm_year = std::stoi(s.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(s.substr(4, 2)) - 1;
  tm.tm_mday = std::stoi(s.substr(6, 2));
  tm.tm_hour = std::stoi(s.substr(9, 2));
  tm.tm_min = std::stoi(s.substr(11, 2));
  tm.tm_sec = std::stoi(s.substr(13, 2));
  // Leaves it to mktime to work out whether daylight saving applied at that time.
  tm.tm_isdst = -1;
  std::time_t t = ::mktime(&tm);
  if (t == std::time_t(-1)) return {{}, false};
  return {std::chrono::system_clock::from_time_t(t), true};
}

// Picks from the listing the id born closest to the end of a window around bornAt. For 12:00:00
// the window runs from 11:59:50 to 12:03:00, both ends included. Words that are not ids are
// skipped, so the column layout does not matter, and "" means none fell inside.
std::string hermesPickSessionID(std::string_view text, std::chrono::system_clock::time_point bornAt) {
  const auto from = bornAt - std::chrono::seconds(10), to = bornAt + std::chrono::seconds(180);
  std::string best;
  std::chrono::system_clock::time_point bestAt{};
  for (const auto& line : util::split(text, "\n")) {
    if (line.size() > (1u << 20)) continue;
    for (const auto& raw : util::fields(line)) {
      std::string w(util::trimSpace(raw));
      auto [at, ok] = hermesIDBornAt(w);
      if (!ok || at < from || at > to) continue;
      if (best.empty() || at > bestAt) {
        best = w;
        bestAt = at;
      }
    }
  }
  return best;
}

// Returns the listing and an error text, which is empty on success. Output is handed back even
// after a timeout or a failing exit, so callers must look at the error first.
std::pair<std::string, std::string> runHermesSessionsList(std::chrono::milliseconds deadline,
                                                          std::string_view workspace) {
  // Looked up on the PATH the sessions get, like the export and every
  // harness tool (the agent's own PATH may lack the tool's folder).
  std::string program = harness::lookPathFirstWord(kHermesLauncher);
  if (program.empty()) return {"", std::string(kHermesLauncher) + " not found"};
  util::ProcessOptions o;
  o.argv = {program, "sessions", "list", "--source", "cli", "--limit", "40"};
  std::string ws(util::trimSpace(workspace));
  if (!ws.empty()) {
    o.argv.push_back("--workspace");
    o.argv.push_back(util::portableBase(ws));
  }
  std::vector<std::string> e = env::environ();
  // Inherited values are removed before the new ones are added, so each of the two variables
  // appears only once.
  std::erase_if(
      e, [](const std::string& kv) { return kv.starts_with("NO_COLOR=") || kv.starts_with("PYTHONIOENCODING="); });
  e.push_back("NO_COLOR=1");
  e.push_back("PYTHONIOENCODING=utf-8");
  o.env = std::move(e);
  o.timeout = deadline;
  o.newSession = true;
  util::ProcessResult r = util::runProcess(o);
  std::string err;
  // The order matters: an exit code says something only about a process that started and was not
  // stopped by the deadline.
  if (!r.started) err = r.startError.empty() ? "start failed" : r.startError;
  else if (r.timedOut) err = "deadline exceeded";
  else if (!r.ok()) err = util::sprintf("exit status %d", r.exitCode);
  return {r.out, err};
}

}  // namespace harness
