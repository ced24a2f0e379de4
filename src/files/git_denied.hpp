#pragma once
// Keeping what the deny list refuses out of the git views. A repository may
// hold a copy of a denied file (a home folder kept in git with its
// dotfiles), and git names its files from the repository's top level
// whatever folder it is run in: the denied paths are therefore named from
// that top level, left out of every listing and diff by pathspec, and a
// blob is checked by where it lies below the top level.
#include <string>
#include <string_view>
#include <vector>

#include "files/deny_list.hpp"
#include "files/git_runner.hpp"
#include "util/result.hpp"

namespace files {

class RepoDeny {
 public:
  // The repository `dir` lies in, for `who`. A repository with no work
  // tree (a bare one, as some keep their dotfiles) is read as if its top
  // level were the home folder. Fails with git's error outside any
  // repository.
  static util::Result<RepoDeny> of(GitDeadline deadline, const std::string& dir, Caller who);

  // Whether the path `rel` (from the top level, as git names it) is denied,
  // by its place in the tree and, in the work tree, by where it resolves.
  bool denies(std::string_view rel) const;
  // "--", the whole repository and one exclusion per denied path inside it:
  // appended to a command, git leaves those paths out of its answer.
  std::vector<std::string> pathspecs() const;
  const std::string& top() const { return top_; }

 private:
  RepoDeny(std::string top, Caller who);
  std::string top_;
  DenyList deny_;
  std::vector<std::string> inside_;  // denied paths below the top level, relative to it
};

// `args` with the pathspecs appended.
std::vector<std::string> withPathspecs(std::vector<std::string> args, const RepoDeny& repo);

}  // namespace files
