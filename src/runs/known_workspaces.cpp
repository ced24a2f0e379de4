/*
 * Gathers the candidate folders first, then filters them in one pass, so the order of the list
 * decides which sixteen survive; the home folder, offered last, is left out once sixteen
 * workspaces have been accepted.
 */
#include "runs/known_workspaces.hpp"

#include <sys/stat.h>

#include <set>

#include "session/manager.hpp"
#include "session/session.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"

namespace runs {

std::vector<std::string> knownWorkspaces(session::Manager& m) {
  std::vector<std::string> offered;
  for (auto& s : m.List()) {
    if (!s) continue;
    offered.push_back(s->record().workspace());
  }
  offered.push_back(util::homeDir());
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& raw : offered) {
    std::string t(util::trimSpace(raw));
    if (t.empty() || out.size() >= 16) continue;
    std::string clean = util::cleanPath(t);
    // Linux folders differ by letter case, so the key keeps it.
    const std::string& key = clean;
    if (seen.count(key)) continue;
    struct stat st {};
    if (::stat(clean.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Only accepted paths are remembered, so a missing folder offered twice is looked up twice.
    seen.insert(key);
    out.push_back(clean);
  }
  return out;
}

}  // namespace runs
