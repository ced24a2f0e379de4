// The Gemini Live client against a scripted service over TLS: replies in
// both key spellings, errors, deadlines, the setup message, the flags, the
// prompt loop, and that no error text ever shows the API key.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_live_server.hpp"
#include "runs/gemini_live.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/temp_dir.hpp"

using nlohmann::json;

namespace {

// Contains "+", "/" and "=", which change when escaped in a URL. The tests look for "Secret",
// which reads the same in the plain and the escaped form.
const std::string kKey = "sk-Test+Key/Secret=123";

const std::string kSetupDone = R"({"setupComplete":{}})";

// Takes the members without their outer braces: "turnComplete":true becomes
// {"serverContent":{"turnComplete":true}}.
std::string content(const std::string& inner) { return R"({"serverContent":{)" + inner + "}}"; }

struct Outcome {
  int code = 0;
  std::string out, err;
};

class GeminiLive : public ::testing::Test {
 protected:
  // Runs the command in-process against `server` with `input` as standard
  // input.
  Outcome run(const fake_live::Server& server, std::vector<std::string> args, const std::string& input = "") {
    // Lasts only for this call, so one test can run against several servers in turn.
    env::ScopedOverride url("QUORVEL_BETA_GEMINI_LIVE_URL", server.url());
    std::istringstream in(input);
    std::ostringstream out, err;
    Outcome r;
    r.code = runs::geminiLiveMain(args, in, out, err, fake_live::caFile());
    r.out = out.str();
    r.err = err.str();
    return r;
  }
  // Both variables are fixed for each test, so keys set on the machine cannot change the result.
  env::ScopedOverride key{"GEMINI_API_KEY", kKey};
  env::ScopedOverride google{"GOOGLE_API_KEY", std::nullopt};
};

// Reads the setup, confirms it, reads the prompt, then sends `replies`.
fake_live::Server::Script replyWith(std::vector<std::string> replies, bool binary = false) {
  // The replies are captured by value because the script runs on the server's thread, after this
  // function has returned.
  return [replies, binary](fake_live::Conn& c) {
    c.read();
    c.sendText(kSetupDone);
    c.read();
    for (const auto& r : replies) binary ? c.sendBinary(r) : c.sendText(r);
  };
}

}  // namespace

TEST_F(GeminiLive, ReplyJoinedAcrossMessagesAndSetupFields) {
  // The text comes from transcriptions and from model parts, in camel case and snake case, and is
  // joined as it stands: "Hello " + "there, " + "my " + "friend". The part without text adds
  // nothing, and the message after turnComplete must not show up.
  fake_live::Server server(replyWith({
      content(R"("outputTranscription":{"text":"Hello "})"),
      R"([1,2])",  // not an object: skipped
      R"({"server_content":{"model_turn":{"parts":[{"text":"there, "},{"inline_data":{}},{"text":"my "}]}}})",
      content(R"("output_transcription":{"text":"friend"},"turnComplete":true)"),
      content(R"j("outputTranscription":{"text":" (never read)"})j"),
  }));
  // The spaces around the model and the prompt are cut off, and a blank system text means that no
  // instruction is sent, rather than the default one.
  auto r = run(server, {"-model", " models/gemini-x ", "--system=  ", "--once", "  hi there  "});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Hello there, my friend\n");
  EXPECT_EQ(r.err, "");

  auto got = server.received();
  // An assert, because the lines below index the first two messages: the setup, then the prompt.
  ASSERT_GE(got.size(), 2u);
  auto setup = json::parse(got[0])["setup"];
  EXPECT_EQ(setup["model"], "models/gemini-x");
  EXPECT_EQ(setup["generation_config"]["response_modalities"], json::array({"AUDIO"}));
  EXPECT_EQ(setup["output_audio_transcription"], json::object());
  EXPECT_FALSE(setup.contains("system_instruction"));
  auto prompt = json::parse(got[1])["client_content"];
  EXPECT_EQ(prompt["turns"][0]["role"], "user");
  EXPECT_EQ(prompt["turns"][0]["parts"][0]["text"], "hi there");
  EXPECT_EQ(prompt["turn_complete"], true);
  // The key must be escaped: a bare "+" in a query is commonly read as a space.
  EXPECT_EQ(server.target(), "/ws/live?key=sk-Test%2BKey%2FSecret%3D123");
}

TEST_F(GeminiLive, DefaultSystemInstructionAndEscapes) {
  fake_live::Server server(replyWith(
      {content(R"("outputTranscription":{"text":" snake\\_case and \\*bold\\* "},"generation_complete":true)")}, true));
  // Words without a flag are joined by a space into one prompt. The reply comes in a binary frame
  // and must be read like a text one; its Markdown backslashes and outer spaces are removed.
  auto r = run(server, {"say", "it"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "snake_case and *bold*\n");
  auto setup = json::parse(server.received()[0])["setup"];
  EXPECT_EQ(setup["model"], "models/gemini-3.1-flash-live-preview");
  EXPECT_EQ(setup["system_instruction"]["parts"][0]["text"], "Reply concisely.");
  EXPECT_EQ(json::parse(server.received()[1])["client_content"]["turns"][0]["parts"][0]["text"], "say it");
}

TEST_F(GeminiLive, ServiceErrors) {
  // An error may be a plain string or an object with a message. If the message is blank, the whole
  // object is shown, so the user still sees the code. A turn that ends without text is an error
  // too.
  struct Case {
    std::string frame, shown;
    bool beforeSetup;
  } cases[] = {
      {R"({"error":"quota exhausted"})", "quota exhausted", true},
      {R"({"error":{"code":429,"message":"slow down"}})", "slow down", false},
      {R"({"error":{"code":500,"message":"  "}})", R"({"code":500,"message":"  "})", false},
      {content(R"("turnComplete":true)"), "empty Gemini Live response", false},
  };
  for (const auto& c : cases) {
    // Capturing `c` by reference works because the server is destroyed, and its thread joined, at
    // the end of each pass.
    fake_live::Server server([&](fake_live::Conn& conn) {
      conn.read();
      if (!c.beforeSetup) {
        // Here the value is true, not an object, and the key is in snake case: both forms must
        // count as the confirmation.
        conn.sendText(R"({"setup_complete":true})");
        conn.read();
      }
      conn.sendText(c.frame);
    });
    auto r = run(server, {"--once", "hi"});
    EXPECT_EQ(r.code, 1) << c.frame;
    EXPECT_EQ(r.err, "gemini-live: " + c.shown + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(GeminiLive, DeadlineKeepsWhatArrivedOrFails) {
  // The service holds the turn open past the deadline. The deadline covers
  // the dial and the TLS handshake as well, which a loaded machine may
  // stretch past it before the reply came: such a run fails as a deadline
  // must, and the next one has a longer deadline.
  fake_live::Server partial(replyWith({content(R"("outputTranscription":{"text":"half an answer"})")}));
  Outcome r;
  // Tries 2, 4, 8, 16 and 32 s and stops at the first success. Each try is a new connection to the
  // same server, which runs the script again.
  for (int secs = 2; secs <= 32; secs *= 2) {
    r = run(partial, {"-timeout", std::to_string(secs) + "s", "-once", "hi"});
    if (r.code == 0) break;
    EXPECT_NE(r.err.find("deadline exceeded"), std::string::npos) << r.err;
  }
  // Text that arrived before the deadline counts as an answer, so the exit code is 0 although the
  // turn never ended.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "half an answer\n");

  // Never confirms the setup, so there is no text to keep and the deadline is a failure.
  fake_live::Server silent([](fake_live::Conn& c) { c.read(); });
  auto s = run(silent, {"-timeout=400ms", "-once", "hi"});
  EXPECT_EQ(s.code, 1);
  EXPECT_NE(s.err.find("deadline exceeded"), std::string::npos) << s.err;

  // The deadline runs out during the dial itself (a listener that never
  // answers the TLS handshake): the same failure.
  int mute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(mute, (sockaddr*)&sa, sizeof sa), 0);
  // Nothing ever calls accept(): the system completes the TCP connection from the backlog, so the
  // client connects and then waits for a TLS answer.
  ASSERT_EQ(::listen(mute, 4), 0);
  socklen_t len = sizeof sa;
  // The bind used port 0; this call writes the port the system chose back into `sa`.
  ASSERT_EQ(::getsockname(mute, (sockaddr*)&sa, &len), 0);
  {
    env::ScopedOverride url("QUORVEL_BETA_GEMINI_LIVE_URL",
                            "wss://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/ws/live");
    std::istringstream in;
    std::ostringstream out, err;
    EXPECT_EQ(runs::geminiLiveMain({"-timeout=300ms", "-once", "hi"}, in, out, err, fake_live::caFile()), 1);
    // The message names host and port but not the path, whose query would hold the key.
    EXPECT_EQ(err.str(),
              "gemini-live: websocket: 127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + ": deadline exceeded\n");
  }
  ::close(mute);
}

TEST_F(GeminiLive, OversizedMessageEndsTheExchange) {
  // The text alone is 1 MiB, so the JSON around it takes the message over that size.
  std::string big = content(R"("outputTranscription":{"text":")" + std::string(1 << 20, 'x') + R"("})");
  fake_live::Server server(replyWith({big}));
  auto r = run(server, {"-once", "hi"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
}

TEST_F(GeminiLive, PromptLoop) {
  fake_live::Server server([](fake_live::Conn& c) {
    c.read();
    c.sendText(kSetupDone);
    // The prompt is echoed back, which ties each reply in the output to its own input line.
    std::string p = json::parse(c.read())["client_content"]["turns"][0]["parts"][0]["text"];
    if (p == "fail") c.sendText(R"({"error":"bad prompt"})");
    else c.sendText(content(R"("outputTranscription":{"text":"echo )" + p + R"("},"turnComplete":true)"));
  });
  // Five lines: an empty one, a blank one and three prompts. The first two only bring up a new ">
  // ", hence three of them before "echo first". The last line has no newline and is still sent,
  // and no further "> " follows it.
  auto r = run(server, {"-model", "m1"}, "\n   \nfirst\nfail\nlast");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "Gemini Live (m1)\nType a prompt and press Enter. Ctrl+C exits.\n"
            "> > > echo first\n> > echo last\n");
  // A failed prompt is reported and the loop goes on; the exit code stays 0.
  EXPECT_EQ(r.err, "error: bad prompt\n");
  // One connection for each prompt that was sent, and none for the empty and blank lines.
  EXPECT_EQ(server.connections(), 3);

  // One character over the limit. The count of connections below stays at 3, so the line was
  // refused before anything was dialled.
  auto longLine = run(server, {}, std::string((1 << 20) + 1, 'a') + "\n");
  EXPECT_EQ(longLine.code, 1);
  EXPECT_EQ(longLine.err, "gemini-live: reading standard input: line longer than 1 MiB\n");
  EXPECT_EQ(server.connections(), 3);
}

TEST_F(GeminiLive, KeyNeverShownInErrors) {
  // A closed loopback port.
  {
    // The key is also put into the address itself, so an error that quoted the setting would show
    // it.
    env::ScopedOverride url("QUORVEL_BETA_GEMINI_LIVE_URL", "wss://127.0.0.1:1/ws?key=" + kKey);
    std::istringstream in;
    std::ostringstream out, err;
    EXPECT_EQ(runs::geminiLiveMain({"--once", "hi"}, in, out, err), 1);
    EXPECT_NE(err.str().find("gemini-live: "), std::string::npos);
    EXPECT_EQ(err.str().find("sk-Test"), std::string::npos) << err.str();
    EXPECT_EQ(err.str().find("Secret"), std::string::npos) << err.str();
  }
  // A server whose certificate no CA of ours signed.
  fake_live::Server stranger(replyWith({}), false);
  auto r = run(stranger, {"--once", "hi"});
  EXPECT_EQ(r.code, 1);
  // Checks that the run failed because of the certificate, since another failure would prove
  // nothing about this case.
  EXPECT_NE(r.err.find("certificate verify failed"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("sk-Test"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Secret"), std::string::npos) << r.err;
  // A service error that quotes the key back.
  fake_live::Server echo([](fake_live::Conn& c) {
    c.read();
    // The key stands here twice, unescaped, so replacing only the first one would not be enough.
    c.sendText(json{{"error", "invalid key=" + kKey + " for wss://x/?key=" + kKey}}.dump());
  });
  auto e = run(echo, {"--once", "hi"});
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.err.find("Secret"), std::string::npos) << e.err;
  // A setting that is not wss:// is named, not shown.
  env::ScopedOverride url("QUORVEL_BETA_GEMINI_LIVE_URL", "https://x/?key=" + kKey);
  std::istringstream in;
  std::ostringstream out, err;
  EXPECT_EQ(runs::geminiLiveMain({"--once", "hi"}, in, out, err), 1);
  EXPECT_EQ(err.str(), "gemini-live: QUORVEL_BETA_GEMINI_LIVE_URL must be a wss:// address\n");
}

// One dash or two mean the same, and "-once" and "-p" set the same prompt, so the later one wins.
// The first bare word or "--" ends the flags: "word -once y" is all prompt. Only one "models/" is
// taken off, so "models/models/x" becomes "models/x".
TEST(GeminiLiveArgs, Flags) {
  using namespace std::chrono_literals;
  struct Case {
    std::vector<std::string> args;
    std::string prompt, model, err;
    // Rows that give no timeout expect this default, and a zero or negative timeout falls back to
    // it too.
    std::chrono::nanoseconds timeout = 45s;
  } cases[] = {
      {{"--once", "a", "-p", "b"}, "b", "gemini-3.1-flash-live-preview", ""},
      {{"-p=b", "--once=a"}, "a", "gemini-3.1-flash-live-preview", ""},
      {{"hello", "there"}, "hello there", "gemini-3.1-flash-live-preview", ""},
      {{"-model", "models/models/x", "word", "-once", "y"}, "word -once y", "models/x", ""},
      {{"-model=   "}, "", "gemini-3.1-flash-live-preview", ""},
      {{"-timeout=0"}, "", "gemini-3.1-flash-live-preview", "", 45s},
      {{"-timeout", "-5s"}, "", "gemini-3.1-flash-live-preview", "", 45s},
      {{"--timeout", "1m30s"}, "", "gemini-3.1-flash-live-preview", "", 90s},
      {{"--", "-p", "x"}, "-p x", "gemini-3.1-flash-live-preview", ""},
      {{"-unknown"}, "", "", "flag provided but not defined: -unknown"},
      {{"-timeout", "soon"}, "", "", "invalid value \"soon\" for flag -timeout: parse error"},
      {{"-model"}, "", "", "flag needs an argument: -model"},
      {{"-h"}, "", "", "flag: help requested"},
  };
  for (const auto& c : cases) {
    auto r = runs::parseGeminiLiveArgs(c.args);
    std::string label = testing::PrintToString(c.args);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error(), c.err) << label;
      // A refused command line has no parsed value, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(r) << label << r.error();
    EXPECT_EQ(r->prompt, c.prompt) << label;
    EXPECT_EQ(r->model, c.model) << label;
    EXPECT_EQ(r->timeout, c.timeout) << label;
  }
}

TEST(GeminiLiveKey, GeminiWinsOverGoogleAndBlanksCountAsMissing) {
  {
    env::ScopedOverride a("GEMINI_API_KEY", " g-key ");
    env::ScopedOverride b("GOOGLE_API_KEY", "o-key");
    EXPECT_EQ(runs::geminiLiveKey(), "g-key");
  }
  {
    // A variable that is set but blank must not hide the other one.
    env::ScopedOverride a("GEMINI_API_KEY", "   ");
    env::ScopedOverride b("GOOGLE_API_KEY", " o-key");
    EXPECT_EQ(runs::geminiLiveKey(), "o-key");
  }
  env::ScopedOverride a("GEMINI_API_KEY", std::nullopt);
  env::ScopedOverride b("GOOGLE_API_KEY", std::nullopt);
  std::istringstream in;
  std::ostringstream out, err;
  // Without a key the command fails by itself; no server is needed here.
  EXPECT_EQ(runs::geminiLiveMain({"--once", "hi"}, in, out, err), 1);
  EXPECT_EQ(err.str(), "gemini-live: GEMINI_API_KEY is required\n");
}

// The real binary, trusting the test CA through SSL_CERT_FILE.
TEST(GeminiLiveBinary, OneShotThroughTheAgentExecutable) {
  fake_live::Server server(
      replyWith({content(R"("outputTranscription":{"text":"from the binary"},"turnComplete":true)")}));
  TempDir dir;
  std::string outPath = dir / "out.txt";
  // This is the child's whole environment, so no key or setting of the machine running the test
  // reaches it.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.path, "GEMINI_API_KEY=" + kKey,
                                  "SSL_CERT_FILE=" + fake_live::caFile(),
                                  "QUORVEL_BETA_GEMINI_LIVE_URL=" + server.url()};
  std::vector<std::string> argv = {AGENT_BIN, "gemini-live", "--once", "hi"};
  // posix_spawn takes arrays of pointers that end in a null. They point into the strings of `argv`
  // and `env`, which must not change or go away before the spawn.
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The empty standard input means the child cannot wait for typing. Its standard output goes to a
  // file that is read after it ends.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, AGENT_BIN, &fa, nullptr, a.data(), e.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  int st = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls instead of blocking, so that a child that hangs fails the test after 30 s and does not
  // stall the whole run.
  while (::waitpid(pid, &st, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      // FAIL returns from the test, so the child has to be killed and reaped before it.
      FAIL() << "agent gemini-live did not finish";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(util::readFile(outPath).value_or(""), "from the binary\n");
}
