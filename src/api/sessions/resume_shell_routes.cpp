/*
 * Opens a "cmd" session in a folder chosen in three steps: the path the client sent if it exists,
 * else a known workspace with the same folder name, else the home folder. The choice travels as
 * `folder` and `matched`, and both go into the audit record and the answer, so the client can tell
 * which step decided. Creation comes after the choice and the session count, and only a session
 * that could be kept is recorded and answered.
 */
#include "api/sessions/resume_shell_routes.hpp"

#include <sys/stat.h>

#include "api/sessions/sessions_routes.hpp"
#include "identity/audit.hpp"
#include "identity/auth.hpp"
#include "identity/stores.hpp"
#include "net/reply.hpp"
#include "runs/known_workspaces.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "util/json.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"

namespace api {
namespace {

constexpr size_t kResumeShellBodyCap = 4096;

bool isFolder(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void handleResumeShell(session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  if (r.method != "POST") {
    net::methodNotAllowed(w, "POST");
    return;
  }
  auto body = r.readBody(kResumeShellBodyCap);
  if (!body) {
    net::httpError(w, "bad request", 400);
    return;
  }
  auto v = util::jsonDecodeFirst(*body);
  std::string workspace;
  // A JSON null passes and leaves the workspace empty, which leads to the home folder below.
  if (!v || !(v->is_object() || v->is_null())) {
    net::httpError(w, "bad request", 400);
    return;
  }
  if (v->is_object()) {
    auto it = v->find("workspace");
    if (it != v->end() && !it->is_null()) {
      if (!it->is_string()) {
        net::httpError(w, "bad request", 400);
        return;
      }
      workspace = it->get<std::string>();
    }
  }
  std::string want(util::trimSpace(workspace)), folder, matched;
  if (!want.empty() && isFolder(want)) {
    folder = want;
    matched = "exact";
  } else if (!want.empty()) {
    // Only the folder's name: one of the known workspaces, letter case aside.
    std::string name = util::portableBase(want);
    // The first match wins. With no folder at "/srv/old/Demo", the name "Demo" picks a known
    // "/home/u/demo", and the answer says "name".
    for (const auto& k : runs::knownWorkspaces(m)) {
      if (util::equalFold(util::portableBase(k), name)) {
        folder = k;
        matched = "name";
        break;
      }
    }
  }
  if (folder.empty()) {
    folder = util::homeDir();
    matched = "home";
    if (folder.empty()) {
      net::httpError(w, "no home dir", 500);
      return;
    }
  }
  if (m.List().size() >= size_t(session::kMaxSessions)) {
    net::httpError(w, "session limit reached", 429);
    return;
  }
  auto created = m.Create("cmd", "resume: " + util::portableBase(folder), folder, "", 120, 30);
  if (!created) {
    net::httpError(w, created.error(), 500);
    return;
  }
  // On false, keepOrRefuse has already answered 507, so nothing more may be written here.
  if (!keepOrRefuse(m, *created, w)) return;
  std::string id = (*created)->ID;
  identity::auditOf(r).record("resume-shell", id + " " + matched + " " + folder, identity::clientIP(r));
  net::writeJSON(w, json{{"cwd", folder}, {"matched", matched}, {"sessionId", id}});
}

}  // namespace api
