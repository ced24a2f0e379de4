#include "agent/selftest.hpp"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/identity/anomaly.hpp"
#include "api/routes.hpp"
#include "identity/stores.hpp"
#include "net/http_client.hpp"
#include "net/server.hpp"
#include "net/websocket.hpp"
#include "session/manager.hpp"
#include "session/persist.hpp"
#include "util/crypto.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace agent {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWrongToken = "bogus-badge";

void print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

const char* tf(bool v) { return v ? "true" : "false"; }

class Selftest {
 public:
  Selftest(std::string base, std::string wsBase, std::string token)
      : base_(std::move(base)), wsBase_(std::move(wsBase)), token_(std::move(token)) {}

  void report(const std::string& name, bool ok, const std::string& detail) {
    (ok ? pass_ : fail_) += 1;
    print(util::sprintf("[%s] %s \xE2\x80\x94 %s\n", ok ? "PASS" : "FAIL", name.c_str(), detail.c_str()));
  }
  int passed() const { return pass_; }
  int failed() const { return fail_; }

  // POST /api/sessions for `shell`; the new id, "" on any failure.
  std::string createSession(const std::string& shell) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = base_ + "/api/sessions";
    req.headers.set("Content-Type", "application/json");
    req.headers.set("Authorization", "Bearer " + token_);
    req.body = "{\"Shell\":" + util::jsonQuote(shell) + ",\"Cols\":120,\"Rows\":30}";
    auto res = net::httpDo(req);
    if (!res) return "";
    auto v = util::jsonDecodeFirst(res->body);
    if (!v || !v->is_object()) return "";
    const json* id = util::jfield(*v, "id");
    return id && id->is_string() ? id->get<std::string>() : "";
  }

  // The number of entries of GET /api/sessions; 0 on failure.
  size_t countSessions() {
    net::ClientRequest req;
    req.url = base_ + "/api/sessions";
    req.headers.set("Authorization", "Bearer " + token_);
    auto res = net::httpDo(req);
    if (!res) return 0;
    auto v = util::jsonDecodeFirst(res->body);
    if (!v || !v->is_object()) return 0;
    const json* list = util::jfield(*v, "sessions");
    return list && list->is_array() ? list->size() : 0;
  }

  // The status of a create request with the given Authorization header
  // (none when empty); 0 when the request failed.
  int createStatus(const std::string& authorization) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = base_ + "/api/sessions";
    req.headers.set("Content-Type", "application/json");
    if (!authorization.empty()) req.headers.set("Authorization", authorization);
    req.body = R"({"Shell":"cmd"})";
    auto res = net::httpDo(req);
    return res ? res->status : 0;
  }

  // Attaches to `id`, types `input` (when not empty) and gathers the binary
  // output for `readFor`. "DIAL-ERR:<error>" when the connection fails.
  std::string attachAndRead(const std::string& id, const std::string& input, std::chrono::milliseconds readFor) {
    net::WsDialOptions opts;
    opts.subprotocols = {"quorvel-token." + token_};
    opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(readFor + 5s);
    auto conn = net::wsDial(wsBase_ + "/api/attach?id=" + id, opts);
    if (!conn) return "DIAL-ERR:" + conn.error();
    auto& c = *conn;
    if (!input.empty()) c->sendText("{\"type\":\"input\",\"data\":" + util::jsonQuote(input) + "}");
    std::string out;
    auto end = std::chrono::steady_clock::now() + readFor;
    while (std::chrono::steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      auto msg = c->read(std::min<std::chrono::milliseconds>(600ms, std::max(left, 1ms)));
      if (msg && msg->binary) out += msg->data;
      // A connection that ended has nothing more to give; keep the pace of
      // the read window without spinning.
      if (!msg && c->closed()) std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, 50ms));
    }
    c->close(net::kWsNormalClosure, "");
    return out;
  }

 private:
  std::string base_, wsBase_, token_;
  int pass_ = 0, fail_ = 0;
};

bool contains(const std::string& s, std::string_view what) { return s.find(what) != std::string::npos; }

}  // namespace

int runSelftest(const Invocation& inv) {
  session::Manager& m = *inv.manager;
  std::string token = util::randomUrlToken(24);
  // The token check reads the owner token on every request: for this
  // process, the selftest's token is the owner token.
  env::ScopedOverride tokenOverride("QUORVEL_BETA_TOKEN", token);

  net::Mux mux =
      api::routes(m, {.fabric = nullptr, .identity = identity::processStores(), .anomaly = api::processAnomalyCheck()});
  auto server = net::Server::start("127.0.0.1:0", mux.handler());
  if (!server) {
    print("listen: " + server.error() + "\n");
    return 1;
  }
  std::string addr = (*server)->addr();
  Selftest t("http://" + addr, "ws://" + addr, token);
  std::this_thread::sleep_for(200ms);

  // T1: a new default-shell session echoes what is typed.
  std::string id1 = t.createSession("cmd");
  std::string out1 = t.attachAndRead(id1, "echo QUORVEL-PTYD-T1\r\n", 2500ms);
  bool seen1 = contains(out1, "QUORVEL-PTYD-T1");
  t.report("T1-cmd-session", !id1.empty() && seen1,
           util::sprintf("id=%s outLen=%d markerSeen=%s", id1.c_str(), int(out1.size()), tf(seen1)));

  // T2: a second attach replays the earlier output.
  std::string out2 = t.attachAndRead(id1, "", 1500ms);
  bool seen2 = contains(out2, "QUORVEL-PTYD-T1");
  t.report("T2-reattach-replay", seen2, util::sprintf("replayLen=%d markerReplayed=%s", int(out2.size()), tf(seen2)));

  // T3: a second session is separate and both are listed.
  std::string id2 = t.createSession("cmd");
  std::string out3 = t.attachAndRead(id2, "echo QUORVEL-PTYD-T3-SEP\r\n", 2500ms);
  bool seen3 = contains(out3, "QUORVEL-PTYD-T3-SEP");
  size_t listed = t.countSessions();
  t.report("T3-multi-session", !id2.empty() && id2 != id1 && seen3 && listed > 1,
           util::sprintf("id2=%s sessions=%d markerSeen=%s", id2.c_str(), int(listed), tf(seen3)));

  // T4: the "wsl" shell runs in a pseudo terminal of its own.
  std::string id4 = t.createSession("wsl");
  std::string out4 = t.attachAndRead(id4, "tty; echo QUORVEL-PTYD-WSL\r\n", 6000ms);
  bool seen4 = contains(out4, "QUORVEL-PTYD-WSL");
  bool pts = contains(out4, "/dev/pts/");
  t.report("T4-wsl-session", seen4 && pts, util::sprintf("markerSeen=%s ptsDevice=%s", tf(seen4), tf(pts)));

  // T5: no token and a wrong token are both refused.
  int noToken = t.createStatus("");
  int badToken = t.createStatus(std::string("Bearer ") + kWrongToken);
  t.report("T5-auth-gate", noToken == 401 && badToken == 401,
           util::sprintf("noToken=%d badToken=%d (want 401/401)", noToken, badToken));

  // T6: a session persisted by this manager is restored, archived, by a
  // fresh one, with its screen.
  std::string stateDir;
  {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvel-stateXXXXXX").string();
    if (char* p = ::mkdtemp(tmpl.data())) stateDir = p;
  }
  std::optional<env::ScopedOverride> stateOverride;
  stateOverride.emplace("QUORVEL_BETA_STATE", stateDir);
  std::string id6 = t.createSession("cmd");
  (void)t.attachAndRead(id6, "echo QUORVEL-PTYD-PERSIST\r\n", 2500ms);
  session::snapshotChanged(m);
  session::ManagerPtr restored = session::NewManager();
  (void)session::loadPersisted(*restored);
  session::SessionPtr rs = id6.empty() ? nullptr : restored->Get(id6);
  bool found = rs != nullptr;
  bool archived = false, inReplay = false;
  if (rs) {
    archived = rs->Archived();
    auto a = rs->AttachWithMeta(0, 0, false);
    inReplay = contains(a.replay, "QUORVEL-PTYD-PERSIST");
    rs->Detach(a.queue);
  }
  t.report("T6-persist-restart", found && archived && inReplay,
           util::sprintf("restored=%s archived=%s markerInReplay=%s", tf(found), tf(archived), tf(inReplay)));

  // T7: input to the archived session revives it.
  bool live = false, seen7 = false;
  if (rs) {
    auto a = rs->AttachWithMeta(0, 0, false);
    (void)rs->Write("echo QUORVEL-PTYD-REVIVED\r\n");
    std::string out;
    auto end = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < end && !contains(out, "QUORVEL-PTYD-REVIVED")) {
      if (auto chunk = a.queue->take(250ms); chunk && *chunk) {
        out += **chunk;
      } else if (a.queue->closed()) {
        break;
      }
    }
    seen7 = contains(out, "QUORVEL-PTYD-REVIVED");
    rs->Detach(a.queue);
    live = !rs->Closed() && !rs->Archived();
    if (rs->hasLivePTY()) rs->Close();
  }
  t.report("T7-archived-input-revives", found && live && seen7,
           util::sprintf("live=%s markerSeen=%s", tf(live), tf(seen7)));

  stateOverride.reset();
  if (!stateDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(stateDir, ec);
  }
  print(util::sprintf("\n=== ptyd selftest: %d PASS, %d FAIL ===\n", t.passed(), t.failed()));

  // The shells started here end with the run.
  for (const auto& s : restored->List()) s->Close();
  for (const auto& s : m.List()) s->Close();
  (*server)->stop();
  return t.failed() > 0 ? 1 : 0;
}

}  // namespace agent
