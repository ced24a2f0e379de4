/*
 * Produces the quick-launch entries of a harness from two sources: a fixed table chosen by id, and
 * the user's own files under the home folder. For files, control runs from a discover function
 * through promptDirPending, which walks and names them, to finish, which sorts, caps and only then
 * opens what is left. Agents from a JSON config are complete at once and go through capSkills
 * instead. Nothing found on disk is kept between calls, so each discovery reads the folders again.
 */
#include "harness/skills.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <re2/re2.h>

#include "harness/builtin_table.hpp"
#include "harness/harness.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace fs = std::filesystem;

namespace harness {
namespace {

// Applies to a finished list, not to each folder: Claude's commands and skill folders are merged
// first and share these 40 places.
constexpr size_t kMaxSkillsPerSource = 40;

// The two flags are positional and independent: "send" passes true, true, while "onboard" passes
// false, true because it changes things yet takes no text.
HarnessSkill builtin(std::string id, std::string label, std::string command, std::string category,
                     bool needsInput = false, bool mutating = false) {
  HarnessSkill s;
  s.ID = std::move(id);
  s.Label = std::move(label);
  s.Command = std::move(command);
  s.Category = std::move(category);
  s.NeedsInput = needsInput;
  s.Mutating = mutating;
  s.Source = "builtin";
  return s;
}

// A skill found on disk whose description is read only when it survives the
// cap: a large library costs one listing, not one read per file.
struct Pending {
  HarnessSkill skill;
  std::string descFile;  // "" when there is none to read
};

// Sorting comes before the cut, so which entries survive depends on their labels and not on the
// order of discovery. Of 1000 prompt files, at most 40 are opened. Equal labels keep their
// incoming order.
std::vector<HarnessSkill> finish(std::vector<Pending> list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const Pending& a, const Pending& b) { return a.skill.Label < b.skill.Label; });
  if (list.size() > kMaxSkillsPerSource) list.resize(kMaxSkillsPerSource);
  std::vector<HarnessSkill> out;
  out.reserve(list.size());
  for (auto& p : list) {
    // An empty descFile leaves the description as it is, which is how skill folders keep the one
    // read earlier.
    if (!p.descFile.empty()) p.skill.Description = frontmatterNameDesc(p.descFile).second;
    out.push_back(std::move(p.skill));
  }
  return out;
}

// With name "git:commit", prefix "cmd" and launch "claude", the label is "/git:commit" and the
// command is "claude", a line feed, then "/git:commit {{task}}". splitSubmitTemplate cuts at that
// line feed to part the launch line from the text submitted afterwards.
HarnessSkill discovered(const std::string& name, const std::string& idPrefix, const std::string& launch,
                        const std::string& category) {
  HarnessSkill s;
  s.ID = idPrefix + "-" + cleanHarnessID(name);
  s.Label = "/" + name;
  s.Command = launch + "\n/" + name + " {{task}}";
  s.Category = category;
  s.Source = "discovered";
  return s;
}

// Every non-folder entry below `dir` whose lower-cased name ends in `ext`,
// walked level by level in name order. Entries that fail are skipped; a
// folder reached through a symlink is not entered. Plain readdir: a prompt
// library of a thousand files is walked on every listing.
void walk(const std::string& dir, const std::string& rel, const std::string& ext, std::vector<std::string>& out,
          int depth) {
  // Bounds the recursion: the root is depth 0, so folders down to 32 levels below it are still
  // read.
  if (depth > 32) return;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    // The name is copied because a later readdir may overwrite the entry. Collecting everything
    // first also lets the handle close before the recursion, so deep trees don't hold one open per
    // level.
    entries.emplace_back(std::string(n), e->d_type);
  }
  ::closedir(d);
  // readdir promises no order; sorting here makes the result repeatable.
  std::sort(entries.begin(), entries.end());
  for (auto& [name, type] : entries) {
    std::string full = dir + "/" + name;
    bool folder = type == DT_DIR, link = type == DT_LNK;
    // Some file systems leave the type unknown. lstat looks at the entry itself, so a symlink to a
    // folder still counts as a link and is not entered.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(full.c_str(), &st) != 0) continue;
      folder = S_ISDIR(st.st_mode);
      link = S_ISLNK(st.st_mode);
    }
    std::string r = rel.empty() ? name : rel + "/" + name;
    if (folder) {
      walk(full, r, ext, out, depth + 1);
      continue;
    }
    // Only the file name is lower-cased, so `ext` must be passed in lower case: ".md" then also
    // matches "NOTES.MD".
    if (!util::toLower(name).ends_with(ext)) continue;
    if (link) {
      struct stat st;
      // stat follows the link, which drops dangling links and links to folders but keeps links to
      // files.
      if (::stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    }
    out.push_back(std::move(r));
  }
}

std::vector<Pending> promptDirPending(const std::string& dir, const std::string& launch, const std::string& idPrefix,
                                      const std::string& ext, bool readDesc) {
  std::vector<std::string> files;
  walk(dir, "", ext, files, 0);
  std::vector<Pending> out;
  for (const auto& rel : files) {
    std::string r = rel;
    size_t slash = r.rfind('/');
    size_t dot = r.rfind('.');
    // Cuts the last extension only, and never at a dot in a folder name: "v1.2/fix.a.md" becomes
    // "v1.2/fix.a".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) r.resize(dot);
    // Subfolders become colon-separated namespaces, so "git/commit" is offered as "git:commit".
    std::string name = util::replaceAll(r, "/", ":");
    // The description path is built from the uncut `rel`, since `r` has lost its extension by now.
    Pending p{discovered(name, idPrefix, launch, "workflow"), readDesc ? dir + "/" + rel : ""};
    out.push_back(std::move(p));
  }
  return out;
}

// A match has 1 to 64 ASCII letters, digits, dots, underscores or hyphens, so it holds no space,
// quote or shell operator. The pattern is compiled once, on first use.
const RE2& agentNameRE() {
  static const RE2 re("^[A-Za-z0-9._-]{1,64}$");
  return re;
}

}  // namespace

// Ids are compared exactly, and an unknown one gives an empty list. Entries written here with
// {{task}} also set needsInput; keep the two together when adding one.
std::vector<HarnessSkill> builtinSkillsFor(std::string_view id) {
  // The variable is left for the shell to expand when the line runs; the quotes keep a path with
  // spaces in one piece.
  const std::string live = "\"$QUORVEL_AGENT_EXE\" gemini-live";
  if (id == "claude-code")
    return {builtin("new", "New session", "claude", "chat"), builtin("resume", "Resume", "claude --resume", "chat")};
  if (id == "codex")
    return {builtin("new", "New session", "codex", "chat"),
            builtin("exec", "Exec task", "codex exec {{task}}", "task", true)};
  if (id == "gemini") return {builtin("new", "New session", "gemini", "chat")};
  if (id == "gemini-live") return {builtin("live", "Go live", live, "live")};
  if (id == "ollama") return {builtin("run", "Run model", "ollama run {{task}}", "local", true)};
  if (id == "droid")
    return {builtin("interactive", "Interactive", "droid", "chat"),
            builtin("exec", "Exec task", "droid exec {{task}}", "task", true)};
  if (id == "pi")
    return {builtin("interactive", "Interactive", "pi", "chat"), builtin("login", "Sign in", "pi", "auth")};
  if (id == "hermes")
    return {builtin("task", "New task", hermesBuiltinLine(), "chat"),
            builtin("memory", "Memory search", "hermes memory search {{task}}", "task", true),
            builtin("send", "Send message", "hermes send {{task}}", "channel", true, true)};
  if (id == "agy")
    return {builtin("new", "New session", "agy", "chat"),
            builtin("prompt", "Prompted session", "agy -i {{task}}", "task", true)};
  if (id == "opencode")
    return {builtin("open", "Open", "opencode", "chat"),
            builtin("run", "Run task", "opencode run {{task}}", "task", true),
            builtin("serve", "Serve", "opencode serve", "admin")};
  if (id == "openclaw")
    return {builtin("local", "Local chat", "openclaw tui --local", "chat"),
            builtin("tui", "Gateway TUI", "openclaw tui", "chat"),
            builtin("agents", "Agents", "openclaw agents list", "admin"),
            builtin("doctor", "Doctor", "openclaw doctor", "admin"),
            builtin("onboard", "Onboard daemon", "openclaw onboard --install-daemon", "admin", false, true)};
  return {};
}

// An empty home ends the search early because every path below is built on it.
std::vector<HarnessSkill> discoverSkillsFor(const HarnessAdapterManifest& m) {
  std::string home = util::homeDir();
  if (home.empty()) return {};
  if (m.ID == "claude-code") return discoverClaude(home);
  if (m.ID == "codex") return discoverPromptDir(util::joinPath(home, ".codex/prompts"), "codex", "prompt");
  if (m.ID == "gemini") return discoverGemini(home);
  if (m.ID == "opencode") return discoverOpencode(home);
  return {};
}

// A folder that is missing or can't be opened yields an empty list, as walk then adds nothing.
std::vector<HarnessSkill> discoverPromptDir(const std::string& dir, const std::string& launch,
                                            const std::string& idPrefix) {
  return finish(promptDirPending(dir, launch, idPrefix, ".md", true));
}

// The prefixes "cmd" and "skill" keep a command and a skill of the same name apart in their ids,
// though their labels are equal; the command then sorts first because it was added first.
std::vector<HarnessSkill> discoverClaude(const std::string& home) {
  std::string base = util::joinPath(home, ".claude");
  auto list = promptDirPending(util::joinPath(base, "commands"), "claude", "cmd", ".md", true);
  std::error_code ec;
  // The error code form doesn't throw when the folder is missing, so the commands found above are
  // still returned.
  fs::directory_iterator it(util::joinPath(base, "skills"), fs::directory_options::skip_permission_denied, ec);
  std::vector<fs::directory_entry> folders;
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code e2;
      // Unlike walk, this check follows symlinks, so a linked skill folder is accepted.
      if (it->is_directory(e2) && !e2) folders.push_back(*it);
    }
  }
  std::sort(folders.begin(), folders.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& f : folders) {
    // The skill's own name comes from its file, so it is read here; the
    // number of skill folders is small next to a command library.
    auto [name, desc] = frontmatterNameDesc((f.path() / "SKILL.md").string());
    // Falls back to the folder name when SKILL.md is absent, has no front matter or gives no name.
    if (name.empty()) name = f.path().filename().string();
    HarnessSkill s = discovered(name, "skill", "claude", "skill");
    s.Description = desc;
    list.push_back(Pending{std::move(s), ""});
  }
  return finish(std::move(list));
}

// Descriptions are not requested here: the reader understands only front matter between "---"
// lines, which TOML files don't use.
std::vector<HarnessSkill> discoverGemini(const std::string& home) {
  return finish(promptDirPending(util::joinPath(home, ".gemini/commands"), "gemini", "cmd", ".toml", false));
}

// The first usable file wins and the two are never merged. A file that can't be read or parsed, or
// whose "agent" is not an object, passes the turn to the next; a valid one without "agent" ends
// the search with an empty list.
std::vector<HarnessSkill> discoverOpencode(const std::string& home) {
  std::string dir = util::joinPath(home, ".config/opencode");
  for (const char* file : {"opencode.json", "config.json"}) {
    auto raw = util::readFile(util::joinPath(dir, file), 4u << 20);
    if (!raw) continue;
    json doc;
    try {
      doc = util::jsonRead(*raw).value();
    } catch (const std::exception&) { continue; }
    if (!doc.is_object()) continue;
    auto agent = doc.find("agent");
    if (agent != doc.end() && !agent->is_object()) continue;
    std::vector<HarnessSkill> out;
    if (agent == doc.end()) return out;
    for (auto it = agent->begin(); it != agent->end(); ++it) {
      const std::string& name = it.key();
      // The name becomes part of a command line typed into a shell.
      if (!RE2::FullMatch(name, agentNameRE())) continue;
      HarnessSkill s;
      s.ID = "agent-" + cleanHarnessID(name);
      s.Label = name;
      s.Command = "opencode run --agent " + name + " {{task}}";
      s.Category = "task";
      s.NeedsInput = true;
      s.Source = "discovered";
      out.push_back(std::move(s));
    }
    return capSkills(std::move(out));
  }
  return {};
}

namespace {

// Reads lines of a file: each at most 1 MiB; a longer one ends the reading.
class LineReader {
 public:
  explicit LineReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~LineReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Unread bytes start at pos_. Lines come back without their line feed, and a last line that
  // lacks one is still delivered.
  bool next(std::string& line) {
    line.clear();
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        line.assign(buf_, pos_, nl - pos_);
        pos_ = nl + 1;
        return line.size() <= kMaxLine;
      }
      // Gives up before an unterminated line can grow the buffer much beyond the limit.
      if (buf_.size() - pos_ > kMaxLine) return false;
      // Consumed lines are dropped once per refill rather than once per line, which saves moving
      // the buffer each time.
      buf_.erase(0, pos_);
      pos_ = 0;
      if (eof_) {
        if (buf_.empty()) return false;
        line.swap(buf_);
        buf_.clear();
        return true;
      }
      char chunk[8192];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // At the end of the file the loop goes round once more to hand out the remainder; a read
        // error stops at once.
        eof_ = true;
        if (n < 0) return false;
        continue;
      }
      buf_.append(chunk, size_t(n));
    }
  }

 private:
  static constexpr size_t kMaxLine = 1u << 20;
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// Quotes need not pair up: any run of either kind is removed from both ends, so a value of only
// quotes becomes empty.
std::string unquote(std::string_view v) {
  v = util::trimSpace(v);
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return std::string(util::trimSpace(v));
}

}  // namespace

// Without "---" as the first line both results are empty. If a key repeats, its last value wins.
std::pair<std::string, std::string> frontmatterNameDesc(const std::string& path) {
  std::string name, desc;
  LineReader r(path);
  if (!r.ok()) return {};
  std::string line;
  if (!r.next(line) || util::trimSpace(line) != "---") return {};
  // The opening line counts as the first, so at most 59 more are read, even if the closing "---"
  // never comes.
  for (int examined = 1; examined < 60 && r.next(line); ++examined) {
    std::string_view t = util::trimSpace(line);
    if (t == "---") break;
    // Splitting at the first colon keeps later ones in the value: "description: Usage: run" gives
    // "Usage: run".
    size_t colon = t.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = util::toLower(util::trimSpace(t.substr(0, colon)));
    std::string value = unquote(t.substr(colon + 1));
    if (key == "name") name = value;
    else if (key == "description") desc = std::string(util::cutUTF8(value, 160));
  }
  return {name, desc};
}

// Follows the same order and limit as finish, for entries that have no description left to load.
std::vector<HarnessSkill> capSkills(std::vector<HarnessSkill> list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.Label < b.Label; });
  if (list.size() > kMaxSkillsPerSource) list.resize(kMaxSkillsPerSource);
  return list;
}

// Only the first line feed divides the command; further ones stay inside the template.
std::pair<std::string, std::string> splitSubmitTemplate(std::string_view command) {
  size_t nl = command.find('\n');
  if (nl == std::string_view::npos) return {std::string(command), ""};
  return {std::string(util::trimSpace(command.substr(0, nl))), std::string(util::trimSpace(command.substr(nl + 1)))};
}

}  // namespace harness
