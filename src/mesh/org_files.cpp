#include "mesh/org_files.hpp"

#include "util/env.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/statepaths.hpp"
#include "util/store_file.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace mesh {
namespace {

// The ProgramData location of the original layout has no Linux counterpart.
std::string firstNonBlank(const std::string& name) {
  for (const std::string& dir : {util::executableDir(), util::baseStateDir()}) {
    if (dir.empty()) continue;
    std::string v = loadOrgText(util::joinPath(dir, name));
    if (!v.empty()) return v;
  }
  return "";
}

void saveSecret(const std::string& path, const std::string& text) {
  (void)loadOrgText(path);  // a damaged file is set aside before it is replaced
  if (auto s = util::writeFileAtomic(path, text, 0600); !s)
    util::logf("org: write %s: %s", path.c_str(), s.error().c_str());
}

}  // namespace

std::string loadOrgText(const std::string& path) {
  // An account or a token is one line of text: control characters or bytes
  // that are not UTF-8 mean the file is damaged.
  auto oneLine = [](std::string_view v) {
    if (!util::validUTF8(v)) return false;
    for (unsigned char c : v)
      if (c < 0x20 || c == 0x7f) return false;
    return true;
  };
  std::string v;
  (void)util::loadTextStore(path, "org", 64u << 10, oneLine, v);
  return v;
}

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
