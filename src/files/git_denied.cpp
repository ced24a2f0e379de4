/*
 * Finds the top level of the repository around a folder and works out which denied paths lie below
 * it. Commands that list files get those paths as exclusions, while a single path is tested
 * against the deny list directly.
 */
#include "files/git_denied.hpp"

#include "files/roots.hpp"
#include "util/files.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"

namespace files {

util::Result<RepoDeny> RepoDeny::of(GitDeadline deadline, const std::string& dir, Caller who) {
  auto top = runGit(deadline, dir, {"rev-parse", "--show-toplevel"});
  std::string t(util::trimSpace(top.out));
  if (top.ok && !t.empty()) return RepoDeny(resolveAsFarAsExists(t), who);
  auto bare = runGit(deadline, dir, {"rev-parse", "--is-bare-repository"});
  if (!bare.ok) return util::fail(top.error.empty() ? bare.error : top.error);
  std::string home = util::homeDir();
  return RepoDeny(home.empty() ? std::string("/") : resolveAsFarAsExists(home), who);
}

RepoDeny::RepoDeny(std::string top, Caller who) : top_(std::move(top)), deny_(who) {
  for (const auto& p : deny_.paths()) {
    if (p == top_ || !underRoot(top_, p)) continue;
    // With the top at /home/u and /home/u/.ssh denied, 8 characters go and ".ssh" stays. A top of
    // "/" already ends in the slash, so 1 goes.
    inside_.push_back(p.substr(top_ == "/" ? 1 : top_.size() + 1));
  }
}

bool RepoDeny::denies(std::string_view rel) const {
  std::string full = absClean(util::joinPath(top_, rel));
  // The second test catches a link whose own path is permitted but whose target is denied.
  return full.empty() || deny_.deniesPath(full) || deny_.deniesPath(resolveAsFarAsExists(full));
}

std::vector<std::string> RepoDeny::pathspecs() const {
  std::vector<std::string> out = {"--", ":/"};
  for (const auto& rel : inside_) out.push_back(":(top,exclude,literal)" + rel);
  return out;
}

std::vector<std::string> withPathspecs(std::vector<std::string> args, const RepoDeny& repo) {
  auto specs = repo.pathspecs();
  args.insert(args.end(), specs.begin(), specs.end());
  return args;
}

}  // namespace files
