// A WebSocket client that is not ours (Debian's python3-websockets) attaches
// to a shell of the real agent with the token subprotocol, types, sees the
// output, drops the connection while more output is on its way, and resumes
// with its position and epoch to receive only what it missed.
#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "roles_process.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace {

using namespace roles_e2e;

// The script prints one flat JSON object at the end. Its position is the attach frame's resumeSeq
// plus the live bytes received since. The shell sleeps a second before printing, while the client
// leaves after a short drain and stays away for 2.5 seconds, so the output falls into the gap. The
// typed line holds $((6*7)) and only the output 42, so the echo cannot pass for the result;
// likewise the \r before "hi" rules out the echoed command. The literal must be raw so that Python
// sees the escapes.
constexpr const char* kClient = R"PY(
import asyncio, json, sys
import websockets

URL, TOKEN = sys.argv[1], sys.argv[2]
PROTO = "quorvel-token." + TOKEN

async def opening(ws):
    """Reads through the attach frame: (frames, replay bytes, attach frame)."""
    frames, replay = [], b""
    while True:
        m = await asyncio.wait_for(ws.recv(), 20)
        if isinstance(m, bytes):
            replay += m
            continue
        f = json.loads(m)
        frames.append(f)
        if f["type"] == "attach":
            return frames, replay, f

async def read_until(ws, live, needle):
    while needle not in live:
        m = await asyncio.wait_for(ws.recv(), 20)
        if isinstance(m, bytes):
            live += m
    return live

async def main():
    out = {}
    async with websockets.connect(URL, subprotocols=[PROTO], max_size=None) as ws:
        out["subprotocol"] = ws.subprotocol
        frames, replay, att = await opening(ws)
        out["first_types"] = [f["type"] for f in frames]
        out["first_resumed"] = att["resumed"]
        epoch = att["epoch"]
        await ws.send(json.dumps({"type": "input", "data": "echo hi\r"}))
        live = await read_until(ws, b"", b"\rhi\r\n")
        # Output that will arrive while this client is away.
        await ws.send(json.dumps({"type": "input", "data": "sleep 1; echo missed-$((6*7))\r"}))
        await asyncio.sleep(0.2)
        while True:
            try:
                m = await asyncio.wait_for(ws.recv(), 0.05)
            except asyncio.TimeoutError:
                break
            if isinstance(m, bytes):
                live += m
        pos = att["resumeSeq"] + len(live)
    # Dropped. Wait for the missed output to be printed, then come back.
    await asyncio.sleep(2.5)
    url = URL + "&resumeSeq=%d&resumeEpoch=%d" % (pos, epoch)
    async with websockets.connect(url, subprotocols=[PROTO], max_size=None) as ws:
        frames, replay2, att2 = await opening(ws)
        out["resumed"] = att2["resumed"]
        out["resume_seq_echo"] = att2["resumeSeq"] == pos
        out["ring_seq_matches"] = att2["ringSeq"] == pos + len(replay2)
        stream = live + replay2
        out["saw_hi"] = b"\rhi\r\n" in live
        out["replay_has_missed"] = b"missed-42" in replay2
        out["replay_has_old"] = b"\rhi\r\n" in replay2
        out["missed_once"] = stream.count(b"missed-42\r\n") == 1
        out["command_once"] = stream.count(b"echo missed-$((6*7))") == 1
    print(json.dumps(out))

asyncio.run(main())
)PY";

class AttachPythonE2E : public ::testing::Test {
 protected:
  // Home and state lie in the temporary folder, so the agent neither reads nor changes the files
  // of the user who runs the test.
  std::vector<std::string> env() {
    return {"HOME=" + dir_.path(),
            "XDG_STATE_HOME=" + dir_.path() + "/state",
            "PATH=/usr/local/bin:/usr/bin:/bin",
            "SHELL=/bin/bash",
            "LANG=C.UTF-8",
            "QUORVEL_BETA_TOKEN=owner-secret",
            "QUORVEL_BETA_LAN_OFF=1",
            "QUORVEL_BETA_SESSIOND=off"};
  }
  // The fixture outlives the Child in the test body, so the folder with log and script is still
  // there when that object goes.
  TempDir dir_;
};

TEST_F(AttachPythonE2E, AttachTypeDropAndResume) {
  ASSERT_EQ(::access("/usr/bin/python3", X_OK), 0);
  Child agent({"serve", "--addr", loopback(0)}, env(), dir_.path() + "/agent.out");
  // Reads the file afresh at each call, so a failure message shows the log as it is at that
  // moment.
  auto out = [&] { return util::readFile(dir_.path() + "/agent.out").value_or(""); };
  // The address is taken from what the agent printed; the requests and the script all use this
  // one.
  std::string addr = bannerAddr(dir_.path() + "/agent.out");
  ASSERT_NE(addr, "") << out();
  ASSERT_TRUE(waitFor([&] {
    auto r = net::httpGet("http://" + addr + "/health", std::chrono::seconds(2));
    return r && r->status == 200;
  })) << out();

  net::ClientRequest create;
  create.method = "POST";
  create.url = "http://" + addr + "/api/sessions";
  create.headers.set("Authorization", "Bearer owner-secret");
  create.body = R"({"Shell":"bash","Cols":80,"Rows":24})";
  auto created = net::httpDo(create);
  ASSERT_TRUE(created) << created.error();
  ASSERT_EQ(created->status, 200) << created->body;
  std::string id = json::parse(created->body).value("id", "");
  ASSERT_FALSE(id.empty());

  std::string script = dir_.path() + "/client.py";
  ASSERT_TRUE(util::writeFileAtomic(script, kClient, 0600));
  std::string result = dir_.path() + "/client.out";
  // The quotes keep the "?" in the URL away from the shell. timeout ends a hanging script after 90
  // seconds with a nonzero status, and errors go to the same file as the result so that they
  // appear in the failure message.
  std::string cmd = "timeout 90 /usr/bin/python3 '" + script + "' 'ws://" + addr + "/api/attach?id=" + id +
                    "' owner-secret > '" + result + "' 2>&1";
  int rc = std::system(cmd.c_str());
  std::string text = util::readFile(result).value_or("");
  ASSERT_EQ(rc, 0) << text;
  // The printed object holds no inner objects, so the last brace is its start even when warnings
  // come before it. With exceptions off, bad JSON gives a discarded value, which the next check
  // catches.
  json r = json::parse(text.substr(text.rfind('{')), nullptr, false);
  ASSERT_TRUE(r.is_object()) << text;

  EXPECT_EQ(r["subprotocol"], "quorvel-token.owner-secret");
  // The order matters to a client: state and size come before the attach frame, which ends the
  // opening.
  EXPECT_EQ(r["first_types"], json::array({"state", "resize", "attach"})) << text;
  EXPECT_EQ(r["first_resumed"], false);
  EXPECT_EQ(r["saw_hi"], true);
  EXPECT_EQ(r["resumed"], true) << text;
  EXPECT_EQ(r["resume_seq_echo"], true);
  // The replay must fill exactly the distance from the client's position to ringSeq, with no byte
  // missing or extra.
  EXPECT_EQ(r["ring_seq_matches"], true);
  EXPECT_EQ(r["replay_has_missed"], true) << text;
  // "hi" was received before the drop, so seeing it again would mean the replay began too early.
  EXPECT_EQ(r["replay_has_old"], false);
  // Counted over the live bytes and the replay together: zero would be a loss, two a repeat.
  EXPECT_EQ(r["missed_once"], true);
  EXPECT_EQ(r["command_once"], true);

  agent.kill(SIGTERM);
  // Checks that the agent ends within 20 seconds of SIGTERM, not which status it ends with.
  EXPECT_TRUE(agent.wait(std::chrono::seconds(20)).has_value()) << out();
}

}  // namespace
