// The unstaged changes of a working tree, for clients that show them.
#include <sys/stat.h>

#include "files/git_runner.hpp"
#include "files/git_views.hpp"
#include "files/roots.hpp"
#include "net/reply.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace files {

bool cutDiffText(std::string& diff) {
  constexpr size_t kDiffMax = 200000;
  if (diff.size() <= kDiffMax) return false;
  diff.resize(kDiffMax);
  diff += "\n\u2026 (truncated)";
  return true;
}

void handleDiff(net::ResponseWriter& w, net::Request& r) {
  std::string raw(util::trimSpace(r.query("dir")));
  if (raw.empty()) return net::httpError(w, "dir required", 400);
  auto [dir, ok] = diffDirAllowed(raw);
  if (!ok) return net::httpError(w, "dir not allowed (outside permitted roots)", 403);
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return net::httpError(w, "not a directory", 400);
  auto deadline = gitDeadlineIn(std::chrono::seconds(10));
  auto d = runGitCombined(deadline, dir, {"diff"});
  if (!d.ok) return net::writeJSON(w, json{{"dir", dir}, {"ok", false}, {"error", std::string(util::trimSpace(d.out))}});
  auto s = runGitCombined(deadline, dir, {"diff", "--stat"});
  bool cut = cutDiffText(d.out);
  net::writeJSON(w, json{{"dir", dir}, {"ok", true}, {"stat", s.out}, {"diff", d.out}, {"truncated", cut}});
}

}  // namespace files
