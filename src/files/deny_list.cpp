#include "files/deny_list.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "files/agent_secrets.hpp"
#include "files/dir_entries.hpp"
#include "files/open_beneath.hpp"
#include "files/path_cache.hpp"
#include "files/roots.hpp"
#include "harness/builtin_table.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/state_mark.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"

namespace files {

namespace {

// Below the home folder. A folder covers everything in it.
constexpr const char* kHomeCredentials[] = {
    // SSH and GnuPG keys, .netrc, keyrings and password stores.
    ".ssh", ".gnupg", ".netrc", ".local/share/keyrings", ".gnome2/keyrings", ".local/share/kwalletd", ".password-store",
    // Git hosts.
    ".git-credentials", ".config/git/credentials", ".config/gh/hosts.yml", ".config/hub", ".config/glab-cli",
    // Cloud providers and clusters.
    ".aws", ".azure", ".config/gcloud", ".oci", ".kube/config", ".config/doctl", ".docker/config.json", ".boto",
    ".s3cfg", ".terraform.d/credentials.tfrc.json", ".config/rclone/rclone.conf", ".config/hcloud", ".vault-token",
    // Package registries.
    ".npmrc", ".yarnrc.yml", ".pypirc", ".config/pip/pip.conf", ".pip/pip.conf", ".cargo/credentials",
    ".cargo/credentials.toml", ".gem/credentials", ".m2/settings.xml", ".m2/settings-security.xml",
    ".gradle/gradle.properties", ".nuget/NuGet/NuGet.Config", ".config/NuGet/NuGet.Config",
    ".config/composer/auth.json", ".composer/auth.json",
    // The hosted CLIs' logins and keys, beside those the harness table names.
    // Claude Code keeps copies of .claude.json (which may hold its key) in
    // .claude/backups; Gemini CLI keeps a key typed into its dialog in
    // gemini-credentials.json when there is no keychain; Codex its MCP
    // logins in .credentials.json.
    ".claude/.credentials.json", ".claude.json", ".claude.json.backup", ".claude/backups", ".codex/auth.json",
    ".codex/.credentials.json", ".gemini/oauth_creds.json", ".gemini/google_accounts.json",
    ".gemini/gemini-credentials.json", ".gemini/mcp-oauth-tokens.json", ".gemini/a2a-oauth-tokens.json", ".gemini/.env",
    ".hermes/.env", ".hermes/auth.json", ".local/share/opencode/auth.json", ".factory/auth.json",
    ".qwen/oauth_creds.json", ".config/github-copilot"};

// Settings that move a credential: (variable, the file below it or "" for
// the value itself).
constexpr std::pair<const char*, const char*> kMovedCredentials[] = {
    {"CLAUDE_CONFIG_DIR", ".credentials.json"},
    {"CODEX_HOME", "auth.json"},
    {"CODEX_HOME", ".credentials.json"},
    {"GNUPGHOME", ""},
    {"NETRC", ""},
    {"PASSWORD_STORE_DIR", ""},
    {"AWS_SHARED_CREDENTIALS_FILE", ""},
    {"AWS_CONFIG_FILE", ""},
    {"CLOUDSDK_CONFIG", ""},
    {"AZURE_CONFIG_DIR", ""},
    {"DOCKER_CONFIG", "config.json"},
    {"NPM_CONFIG_USERCONFIG", ""},
    {"CARGO_HOME", "credentials"},
    {"CARGO_HOME", "credentials.toml"},
    {"XDG_CONFIG_HOME", "gcloud"},
    {"XDG_CONFIG_HOME", "gh/hosts.yml"},
    {"XDG_CONFIG_HOME", "git/credentials"},
    {"XDG_CONFIG_HOME", "github-copilot"},
    {"XDG_DATA_HOME", "keyrings"},
    {"XDG_DATA_HOME", "opencode/auth.json"},
};

// "~/..." entries of the harness table's auth probes; the table is fixed,
// so it is read once.
const std::vector<std::string>& harnessAuthFiles() {
  static const auto* files = [] {
    auto* out = new std::vector<std::string>;
    for (const auto& m : harness::builtinHarnesses()) {
      if (!m.HealthCheck) continue;
      for (auto& p : util::split(m.HealthCheck->AuthProbe, "|")) {
        std::string t(util::trimSpace(p));
        if (t.starts_with("~/") && t.size() > 2) out->push_back(t.substr(2));
      }
    }
    return out;
  }();
  return *files;
}

// Walks a denied folder without following links, noting each regular
// file's identity; false once the budget is spent.
bool noteFolder(int fd, int depth, size_t& budget, std::set<std::pair<dev_t, ino_t>>& out) {
  if (depth > 32) return false;
  auto names = readDirNames(fd);
  if (!names) return true;  // unreadable to us, so not served by us either
  for (auto& n : *names) {
    if (budget == 0) return false;
    --budget;
    struct stat st {};
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      out.emplace(st.st_dev, st.st_ino);
    } else if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      FdCloser c(sub);
      if (!noteFolder(sub, depth + 1, budget, out)) return false;
    }
  }
  return true;
}

constexpr size_t kInodeWalkBudget = 100000;

// Where the credentials may be, as the home folder and settings name them.
std::vector<std::string> credentialsAsNamed() {
  std::vector<std::string> raw;
  const std::string home = util::homeDir();
  if (!home.empty()) {
    for (const char* rel : kHomeCredentials) raw.push_back(util::joinPath(home, rel));
    for (const auto& rel : harnessAuthFiles()) raw.push_back(util::joinPath(home, rel));
  }
  for (const auto& [name, below] : kMovedCredentials) {
    std::string v(util::trimSpace(env::get(name)));
    if (v.empty() || v.front() != '/') continue;
    raw.push_back(*below ? util::joinPath(v, below) : v);
  }
  if (std::string kube(util::trimSpace(env::get("KUBECONFIG"))); !kube.empty()) {
    for (auto& p : util::split(kube, ":"))
      if (p.starts_with("/")) raw.push_back(p);
  }
  return raw;
}

std::vector<std::string> resolveCredentials(const std::vector<std::string>& raw) {
  const std::string home = util::homeDir();
  const std::string homeResolved = home.empty() ? "" : resolveAsFarAsExists(home);
  std::vector<std::string> out;
  out.reserve(raw.size());
  for (auto& p : raw) {
    std::string r = resolveAsFarAsExists(p);
    // A setting that names the home folder or "/" would deny everything.
    if (!r.empty() && r != "/" && r != homeResolved) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

std::vector<std::string> credentialPaths() {
  static auto* cache = new ResolvedPaths(resolveCredentials);  // workers may use it at exit
  return cache->get(credentialsAsNamed());
}

DenyList::DenyList(Caller who) : paths_(agentSecretPaths()) {
  if (who == Caller::device) {
    auto creds = credentialPaths();
    paths_.insert(paths_.end(), std::make_move_iterator(creds.begin()), std::make_move_iterator(creds.end()));
  }
}

bool DenyList::deniesPath(std::string_view resolved) const { return isAgentSecret(paths_, resolved); }

bool DenyList::deniesFile(std::string_view resolved, const struct stat& st, int fd) const {
  if (deniesPath(resolved)) return true;
  if (!S_ISREG(st.st_mode)) return false;
  if (fd >= 0 ? util::hasAgentStateMark(fd) : util::hasAgentStateMark(std::string(resolved))) return true;
  // A file with one name is otherwise only what its path says.
  if (st.st_nlink <= 1) return false;
  collectInodes();
  return overflow_ || inodes_.contains({st.st_dev, st.st_ino});
}

void DenyList::collectInodes() const {
  if (collected_) return;
  collected_ = true;
  size_t budget = kInodeWalkBudget;
  for (const auto& p : paths_) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      inodes_.emplace(st.st_dev, st.st_ino);
    } else if (S_ISDIR(st.st_mode)) {
      int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      FdCloser c(fd);
      if (!noteFolder(fd, 0, budget, inodes_)) {
        overflow_ = true;
        return;
      }
    }
  }
}

}  // namespace files
