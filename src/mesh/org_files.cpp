#include "mesh/org_files.hpp"

#include "util/env.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"

namespace mesh {
namespace {

// The ProgramData location of the original layout has no Linux counterpart.
std::string firstNonBlank(const std::string& name) {
  for (const std::string& dir : {util::executableDir(), util::baseStateDir()}) {
    if (dir.empty()) continue;
    auto text = util::readFile(util::joinPath(dir, name), 64u << 10);
    if (!text) continue;
    std::string v(util::trimSpace(*text));
    if (!v.empty()) return v;
  }
  return "";
}

void saveSecret(const std::string& path, const std::string& text) {
  if (auto s = util::writeFileAtomic(path, text, 0600); !s) util::logf("org: write %s: %s", path.c_str(), s.error().c_str());
}

}  // namespace

std::string loadAccount() {
  if (std::string v = env::get("QUORVEL_BETA_ACCOUNT"); !v.empty()) return v;
  return firstNonBlank(".account");
}

std::string loadInviteToken() {
  if (std::string v = env::get("QUORVEL_BETA_INVITE"); !v.empty()) return std::string(util::trimSpace(v));
  return firstNonBlank(".invite");
}

std::string memberTokenPath() { return util::joinPath(util::baseStateDir(), ".member_token"); }
std::string accountFilePath() { return util::joinPath(util::baseStateDir(), ".account"); }

void saveMemberToken(const std::string& token) { saveSecret(memberTokenPath(), token); }
void saveAccountFile(const std::string& account) { saveSecret(accountFilePath(), account); }

}  // namespace mesh
