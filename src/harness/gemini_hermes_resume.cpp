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
    if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    files.push_back({p, st.st_mtim});
  }
  ::closedir(d);
  auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  std::sort(files.begin(), files.end(), [&](const entry& a, const entry& b) {
    if (!same(a.at, b.at)) return a.at.tv_sec != b.at.tv_sec ? a.at.tv_sec > b.at.tv_sec : a.at.tv_nsec > b.at.tv_nsec;
    return a.path > b.path;
  });
  for (size_t i = 0; i < files.size(); ++i) {
    std::string id = readGeminiSessionID(files[i].path);
    if (id.empty()) continue;
    for (size_t k = i + 1; k < files.size() && same(files[k].at, files[i].at); ++k) {
      std::string other = readGeminiSessionID(files[k].path);
      if (!other.empty() && other != id) return {"", "ambiguous: 2+ equally-new gemini sessions in " + chatsDir};
    }
    return {id, ""};
  }
  return {};
}

std::string geminiResumeRun(std::string_view runLine, std::string_view workspace) {
  if (env::get("QZ_HARNESS_RESUME") == "0") return "";
  auto [rest, ok] = harnessResumeRest(runLine, kGeminiFirstWords);
  if (!ok) return "";
  std::string id = newestGeminiSessionID(geminiChatsDir(workspace)).first;
  if (id.empty()) return "";
  return renderResumeTemplate("gemini", id, rest);
}

bool isHermesSessionID(std::string_view id) {
  static const RE2 re("[0-9]{8}_[0-9]{6}_[0-9a-fA-F]{4,16}");
  return RE2::FullMatch(re2::StringPiece(id.data(), id.size()), re);
}

std::pair<std::string, bool> hermesLaunchFlags(std::string_view runLine) {
  auto w = util::fields(util::trimSpace(runLine));
  if (w.empty()) return {"", true};
  bool known = false;
  for (const char* f : kHermesFirstWords) known = known || w[0] == f;
  if (!known) return {"", false};
  std::vector<std::string> kept;
  bool valueMayFollow = false;
  for (size_t i = 1; i < w.size(); ++i) {
    if (w[i].starts_with("-")) {
      std::string l = util::toLower(w[i]);
      valueMayFollow = false;
      if (l == "-r" || l == "--resume") {
        ++i;  // the old id goes with its flag
        continue;
      }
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

std::string hermesResumeRun(std::string_view runLine, std::string_view hermesID) {
  if (env::get("QZ_HARNESS_RESUME") == "0") return "";
  std::string id(util::trimSpace(hermesID));
  if (!isHermesSessionID(id)) return "";
  auto [flags, ok] = hermesLaunchFlags(runLine);
  if (!ok) return "";
  std::string tmpl;
  for (const auto& h : harness::builtinHarnesses())
    if (h.ID == "hermes") tmpl = std::string(util::trimSpace(h.ResumeTemplate));
  if (tmpl.find("{{id}}") == std::string::npos) return "";
  std::string out = util::replaceAll(tmpl, "{{id}}", id);
  if (!flags.empty()) out += " " + flags;
  return out;
}

std::pair<std::chrono::system_clock::time_point, bool> hermesIDBornAt(std::string_view id) {
  if (!isHermesSessionID(id)) return {{}, false};
  std::string s(id);
  std::tm tm{};
  tm.tm_year = std::stoi(s.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(s.substr(4, 2)) - 1;
  tm.tm_mday = std::stoi(s.substr(6, 2));
  tm.tm_hour = std::stoi(s.substr(9, 2));
  tm.tm_min = std::stoi(s.substr(11, 2));
  tm.tm_sec = std::stoi(s.substr(13, 2));
  tm.tm_isdst = -1;
  std::time_t t = ::mktime(&tm);
  if (t == std::time_t(-1)) return {{}, false};
  return {std::chrono::system_clock::from_time_t(t), true};
}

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
  std::erase_if(
      e, [](const std::string& kv) { return kv.starts_with("NO_COLOR=") || kv.starts_with("PYTHONIOENCODING="); });
  e.push_back("NO_COLOR=1");
  e.push_back("PYTHONIOENCODING=utf-8");
  o.env = std::move(e);
  o.timeout = deadline;
  o.newSession = true;
  util::ProcessResult r = util::runProcess(o);
  std::string err;
  if (!r.started) err = r.startError.empty() ? "start failed" : r.startError;
  else if (r.timedOut) err = "deadline exceeded";
  else if (!r.ok()) err = util::sprintf("exit status %d", r.exitCode);
  return {r.out, err};
}

}  // namespace harness
