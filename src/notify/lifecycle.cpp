/*
 * Builds small JSON reports about sessions and posts them over HTTP from detached threads.
 * emitSkarvelLifecycle checks the switch and the workspace, then hands the report to
 * postSkarvelAsync, which puts the whole request together on the caller's thread and moves it into
 * the new one. Settings are read from the environment at each call, so nothing is cached and no
 * state is shared here.
 */
#include "notify/lifecycle.hpp"

#include <cstdio>
#include <thread>

#include "net/http_client.hpp"
#include "notify/push_channels.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"
#include "util/thread_guard.hpp"

namespace notify {
namespace {

bool onWord(const char* name) {
  std::string v = util::toLower(util::trimSpace(env::get(name)));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

constexpr auto kSkarvelTimeout = std::chrono::seconds(8);

}  // namespace

bool skarvelEnabled() { return onWord("SKARVEL_ENABLED"); }
bool skarvelSharedWorkspace() { return onWord("SKARVEL_SHARED_WORKSPACE"); }

std::string skarvelBaseURL() {
  std::string base = trimTrailingSlashes(util::trimSpace(env::get("SKARVEL_API_URL")));
  return base.empty() ? "http://127.0.0.1:9208" : base;
}

json skarvelLifecycleReport(const std::string& event, const std::string& workspace, const std::string& sessionID,
                            const std::string& actor) {
  return json{{"actor", actor},
              {"event", event},
              {"session_id", sessionID},
              {"shared_workspace", skarvelSharedWorkspace()},
              {"workspace", workspace}};
}

void emitSkarvelLifecycle(const std::string& event, const std::string& workspace, const std::string& sessionID,
                          const std::string& actor) {
  if (!skarvelEnabled() || util::trimSpace(workspace).empty()) return;
  postSkarvelAsync("/v1/lifecycle", skarvelLifecycleReport(event, workspace, sessionID, actor), "lifecycle");
}

void postSkarvelAsync(const std::string& path, const json& body, const std::string& label) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = skarvelBaseURL() + path;
  req.body = util::jsonEncode(body);
  req.headers.set("Content-Type", "application/json");
  // A blank or unset token leaves the header out, so the service is not sent an empty bearer
  // value.
  if (std::string token(util::trimSpace(env::get("SKARVEL_API_TOKEN"))); !token.empty())
    req.headers.set("Authorization", "Bearer " + token);
  req.timeout = kSkarvelTimeout;
  req.maxBody = 1 << 20;
  // The lambda owns the request and the label, so the detached thread uses nothing of the caller's
  // after this function returns.
  std::thread(util::guarded("skarvel report", [req = std::move(req), label] {
    auto res = net::httpDo(req);
    bool debug = env::get("SKARVEL_DEBUG") == "1";
    if (!res) {
      // The client's error names the host only, never the URL.
      if (debug) std::printf("skarvel %s: %s\n", label.c_str(), res.error().c_str());
    } else if (res->status >= 300 && debug) {
      std::printf("skarvel %s: status %d\n", label.c_str(), res->status);
    }
    // Output to a pipe or file is buffered; flushing makes the debug line appear at once.
    if (debug) std::fflush(stdout);
  })).detach();
}

}  // namespace notify
