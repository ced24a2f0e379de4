#include "chat/transcript_glob.hpp"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>

#include "util/strings.hpp"

namespace chat {

std::string transcriptGlobFor(std::string_view harnessID, std::string_view provider) {
  // The built-in harnesses that keep a transcript, in the built-in table's
  // order. The others keep none, and a session of one of them matches none of
  // these rows by id; by provider alone, the rows below come before every
  // other built-in harness of the same provider.
  struct row {
    std::string_view id, provider, glob;
  };
  static constexpr row kRows[] = {
      {"claude-code", "claude", "~/.claude/projects/*/*.jsonl"},
      {"codex", "openai", "~/.codex/sessions/*/*/*/rollout-*.jsonl"},
      {"gemini", "gemini", "~/.gemini/tmp/*/chats/*.jsonl"},
      {"grok", "grok", "~/.grok/sessions/*/*/chat_history.jsonl"},
  };
  std::string_view h = util::trimSpace(harnessID);
  for (const row& r : kRows) {
    if (!h.empty() ? util::equalFold(r.id, h) : util::equalFold(r.provider, provider))
      return std::string(util::trimSpace(r.glob));
  }
  return "";
}

std::vector<std::string> expandTranscriptGlob(const std::string& pattern) {
  std::vector<std::string> cur{pattern.starts_with('/') ? "/" : ""};
  auto join = [](const std::string& dir, std::string_view el) {
    if (dir.empty()) return std::string(el);
    return dir.back() == '/' ? dir + std::string(el) : dir + "/" + std::string(el);
  };
  for (const std::string& el : util::split(pattern, "/")) {
    if (el.empty() || el == ".") continue;
    std::vector<std::string> next;
    bool wild = el.find_first_of("*?[") != std::string::npos;
    for (const std::string& dir : cur) {
      if (!wild) {
        next.push_back(join(dir, el));
        continue;
      }
      DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
      if (!d) continue;
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (::fnmatch(el.c_str(), e->d_name, 0) == 0) names.emplace_back(name);
      }
      ::closedir(d);
      std::sort(names.begin(), names.end());
      for (const std::string& n : names) next.push_back(join(dir, n));
    }
    cur = std::move(next);
    if (cur.empty()) return cur;
  }
  std::vector<std::string> out;
  for (std::string& p : cur) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace chat
