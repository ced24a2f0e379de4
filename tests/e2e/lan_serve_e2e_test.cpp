// The real front end with its LAN listener: the banner's pin is the served
// certificate's, the API answers over TLS, and LAN discovery reports the pin.
#include <gtest/gtest.h>
#include <unistd.h>

#include "mesh/lan_serve.hpp"

#include "net/http_client.hpp"
#include "re2/re2.h"
#include "roles_process.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/lan_netns.hpp"
#include "util/process_run.hpp"

namespace {

using namespace roles_e2e;
using namespace std::chrono_literals;

// Runs the agent binary's serve and pair-offline commands as child processes and checks them from
// outside, with openssl, curl, a Python WebSocket client and the project's own HTTP client. The
// tests that serve read the child's output file for the LAN port, because the port is not known
// beforehand, and build their https addresses from it. State written into the test's temporary
// folder before the child starts is what the child finds as its own. The credentials test also
// needs a private network and is skipped without one.
class LanServeE2E : public FrontEndTest {};

// Joins stdout and stderr and drops the exit status, so a caller judges a command by its text
// alone. A warning on stderr therefore also breaks an exact comparison.
std::string run(std::vector<std::string> argv, const std::string& input = "", std::chrono::milliseconds timeout = 20s) {
  util::ProcessOptions o;
  o.argv = std::move(argv);
  o.input = input;
  o.timeout = timeout;
  auto r = util::runProcess(o);
  return r.out + r.err;
}

TEST_F(LanServeE2E, ServeListensOnTheLanPortWithThePrintedPin) {
  std::string out = dir_.path() + "/fe.out";
  Child fe({"serve", "--addr", front_},
           env({"QUORVEL_BETA_SESSIOND=off", "QUORVEL_BETA_LAN_OFF=0", "QUORVEL_BETA_LAN_PORT=0"}), out);
  // Later plain HTTP requests go to the address the banner reports, which replaces the one passed
  // on the command line.
  front_ = bannerAddr(out);
  ASSERT_NE(front_, "") << util::readFile(out).value_or("");
  int lan = lanBannerPort(out);
  ASSERT_GT(lan, 0) << util::readFile(out).value_or("");
  std::string pin;
  // The pattern contains the port already read, so the pin is taken from the line for that same
  // listener. It must be exactly 64 lowercase hex digits.
  ASSERT_TRUE(RE2::PartialMatch(
      util::readFile(out).value_or(""),
      "LAN-OFFLINE-TLS serving on https://\\S+:" + std::to_string(lan) + "  \\(cert PIN sha256=([0-9a-f]{64})\\)",
      &pin))
      << util::readFile(out).value_or("");
  EXPECT_NE(util::readFile(out).value_or("").find(mesh::lanFirewallLine(std::to_string(lan))), std::string::npos);

  // What openssl sees on the wire.
  std::string served = run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(lan)});
  // The whole s_client transcript is the input; x509 picks the PEM block out of it and skips the
  // text around it.
  std::string fp = run({"openssl", "x509", "-noout", "-fingerprint", "-sha256"}, served);
  // Brings openssl's form to the banner's: "Fingerprint=AB:CD" becomes "abcd". With no '=' in the
  // text, npos + 1 wraps to 0, so the whole output is compared and the check fails with that
  // output shown.
  EXPECT_EQ(util::toLower(util::replaceAll(util::trimSpace(fp.substr(fp.find('=') + 1)), ":", "")), pin) << fp;

  // The API over TLS, trusting only the pinned certificate.
  std::string certPath = dir_.path() + "/state/tarvik/lan_cert.pem";
  net::ClientRequest req;
  req.url = "https://127.0.0.1:" + std::to_string(lan) + "/api/sessions";
  req.headers.set("Authorization", "Bearer owner-secret");
  // The served certificate is its own trust anchor here, so the request succeeds only if the
  // listener presents a certificate this file vouches for.
  req.caFile = certPath;
  auto res = net::httpDo(req);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 200) << res->body;
  // Stays removed for the discovery request below, which must therefore answer without a token.
  req.headers.remove("Authorization");
  EXPECT_EQ(net::httpDo(req)->status, 401);

  // The URL-safe alphabet lets the nonce go into the query without escaping.
  std::string nonce = util::base64UrlEncode(util::randomBytes(32));
  req.url = "https://127.0.0.1:" + std::to_string(lan) + "/api/identity/lan-discover?nonce=" + nonce;
  res = net::httpDo(req);
  ASSERT_TRUE(res) << res.error();
  ASSERT_EQ(res->status, 200) << res->body;
  auto doc = util::jsonDecodeFirst(res->body).value();
  EXPECT_EQ(doc["cert_sha256"], pin);
  EXPECT_EQ(doc["port"], std::to_string(lan));

  // The terminal attach WebSocket through the TLS listener, with a client
  // that is not ours (Debian's python3-websockets), trusting only the pin's
  // certificate.
  net::ClientRequest create;
  create.method = "POST";
  // Created over the plain front address and attached over TLS below, so both listeners must reach
  // the same sessions.
  create.url = "http://" + front_ + "/api/sessions";
  create.headers.set("Authorization", "Bearer owner-secret");
  create.body = R"({"Shell":"cmd","Cols":80,"Rows":24})";
  auto made = net::httpDo(create);
  ASSERT_TRUE(made && made->status == 200) << (made ? made->body : made.error());
  std::string id = util::jsonDecodeFirst(made->body).value()["id"];
  std::string script = dir_.path() + "/wss.py";
  // The script waits for the marker twice: the typed line is echoed once and the command prints it
  // once more, so a single sight proves no execution. It counts in the joined bytes, so a marker
  // split between two messages is still found, and it leaves text messages out.
  ASSERT_TRUE(util::writeFileAtomic(script, R"PY(
import asyncio, json, ssl, sys, websockets
async def main():
    ctx = ssl.create_default_context(cafile=sys.argv[2])
    async with websockets.connect(sys.argv[1], ssl=ctx, subprotocols=["quorvel-token.owner-secret"]) as ws:
        await ws.send(json.dumps({"type": "input", "data": "echo LAN-WS-OK\r\n"}))
        got = b""
        try:
            while got.count(b"LAN-WS-OK") < 2:
                m = await asyncio.wait_for(ws.recv(), 20)
                if isinstance(m, bytes):
                    got += m
        except asyncio.TimeoutError:
            pass
        print("seen" if got.count(b"LAN-WS-OK") >= 2 else "missing")
asyncio.run(main())
)PY"));
  // The limits are nested: 20 s for each receive, 60 s for the script as a whole, since each
  // message restarts the first, and 70 s for runProcess, so that the inner limits end it first.
  std::string ws = run({"timeout", "60", "/usr/bin/python3", script,
                        "wss://127.0.0.1:" + std::to_string(lan) + "/api/attach?id=" + id, certPath},
                       "", 70s);
  EXPECT_EQ(ws, "seen\n");
}

TEST_F(LanServeE2E, PairOfflineWithoutAnAgentKeyRegistersNothing) {
  std::string keyDir = dir_.path() + "/keydir";
  ASSERT_TRUE(util::ensureDir(keyDir));
  util::ProcessOptions o;
  o.argv = {AGENT_BIN, "pair-offline", "phone"};
  // The key setting names a directory, which cannot be read as a key file.
  o.env = env({"QUORVEL_BETA_AGENT_KEY=" + keyDir});
  o.timeout = 30s;
  auto r = util::runProcess(o);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("pair-offline: identity unavailable"), std::string::npos) << r.out;
  // A registration would have left this file behind, so its absence shows that the command stopped
  // before storing a device.
  EXPECT_FALSE(util::fileExists(dir_.path() + "/state/tarvik/devices.json"));
}

// A paired device on the LAN, through the TLS listener from a LAN address,
// reads none of the user's credentials and no hard link to a file of the
// agent's state; the owner still reads its own home.
TEST_F(LanServeE2E, ADeviceOnTheLanReadsNoCredentials) {
  // Comes before the front end starts, so that the child is launched inside the private network. A
  // non-empty result is the reason it could not be entered.
  if (auto why = enterPrivateLan(); !why.empty()) GTEST_SKIP() << why;
  const std::string home = dir_.path(), state = home + "/state/tarvik";
  ASSERT_TRUE(util::ensureDir(home + "/.ssh") && util::ensureDir(home + "/.codex") && util::ensureDir(state));
  ASSERT_TRUE(util::writeFileAtomic(home + "/.ssh/id_ed25519", "ssh-secret"));
  ASSERT_TRUE(util::writeFileAtomic(home + "/.codex/auth.json", "codex-secret"));
  ASSERT_TRUE(util::writeFileAtomic(home + "/notes.txt", "notes"));
  ASSERT_TRUE(util::writeFileAtomic(state + "/owner_token", "owner-secret"));
  // Same inode under a harmless name in the home folder: a check on the path alone would let it
  // through. Both names lie under one temporary folder, as a hard link needs a single file system.
  ASSERT_EQ(::link((state + "/owner_token").c_str(), (home + "/innocent.txt").c_str()), 0);
  // The record holds the token's SHA-256 while the requests below send the token itself. It is
  // written before the child starts.
  ASSERT_TRUE(util::writeFileAtomic(
      state + "/devices.json", util::jsonEncode(json::array({json{{"id", "d1"},
                                                                  {"label", "phone"},
                                                                  {"token_sha256", util::sha256Hex("device-secret")},
                                                                  {"created", "2026-01-01T00:00:00Z"}}}))));
  std::string out = dir_.path() + "/fe.out";
  Child fe({"serve", "--addr", front_}, env({"QUORVEL_BETA_LAN_OFF=0", "QUORVEL_BETA_LAN_PORT=0"}), out);
  int lan = lanBannerPort(out, 60s);
  ASSERT_GT(lan, 0) << util::readFile(out).value_or("");
  // The status and the body, as curl gets them from the LAN client address.
  auto fetch = [&](const std::string& target, const std::string& token) {
    // The -w text puts the status after the body, so one string such as "notes 200" checks both.
    // Certificate checking is off (-k) because this test is about access, not the pin.
    return run({"curl", "-sk", "--max-time", "20", "--interface", lanClient(0), "-H", "Authorization: Bearer " + token,
                "-w", " %{http_code}", "https://" + std::string(kLanServer) + ":" + std::to_string(lan) + target});
  };
  auto get = [&](const std::string& path, const std::string& token) {
    return fetch("/api/files/get?path=" + path, token);
  };
  // Shows that the device token works for ordinary files, so the 403s that follow are about the
  // paths.
  EXPECT_EQ(get(home + "/notes.txt", "device-secret"), "notes 200");
  for (const std::string& p : {home + "/.ssh/id_ed25519", home + "/.codex/auth.json", home + "/innocent.txt"})
    EXPECT_EQ(get(p, "device-secret"), "path not allowed (outside permitted roots)\n 403") << p;
  EXPECT_EQ(get(home + "/.ssh/id_ed25519", "owner-secret"), "ssh-secret 200");
  // The owner is refused here too: the hard link is barred whoever asks, unlike the key file just
  // above.
  EXPECT_EQ(get(home + "/innocent.txt", "owner-secret"), "path not allowed (outside permitted roots)\n 403");
  // A home kept in git with its keys: the git views show a device none of
  // them, from a subfolder or the top.
  ASSERT_TRUE(util::ensureDir(home + "/proj"));
  // The first element spells out its type so that the loop can deduce a list of vectors. Each
  // command is a copy, which the body extends with the git prefix.
  for (std::vector<std::string> git :
       {std::vector<std::string>{"init", "-q"},
        {"add", ".ssh", ".codex"},
        {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-qm", "dots"}}) {
    git.insert(git.begin(), {"git", "-C", home});
    run(git);
  }
  // Changed after the commit, so the diff has "ssh-secret" on one side and "ssh-changed" on the
  // other; the search for "ssh-" below catches either.
  ASSERT_TRUE(util::writeFileAtomic(home + "/.ssh/id_ed25519", "ssh-changed"));
  EXPECT_EQ(fetch("/api/git/blob?dir=" + home + "/proj&path=.ssh/id_ed25519", "device-secret"),
            "path not allowed\n 403");
  std::string diff = fetch("/api/diff?dir=" + home + "/proj", "device-secret");
  // Without this status, an error reply would also pass the search for secrets.
  EXPECT_TRUE(diff.ends_with(" 200")) << diff;
  EXPECT_EQ(diff.find("ssh-"), std::string::npos) << diff;
  // The owner's diff does contain the change, so its absence for the device is the result of
  // filtering and not of an empty diff.
  EXPECT_NE(fetch("/api/diff?dir=" + home + "/proj", "owner-secret").find("ssh-changed"), std::string::npos);
}

}  // namespace
