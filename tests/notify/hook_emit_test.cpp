// `hook-emit`: option parsing into the request body, the target address,
// the headers it sends and the line it prints for each kind of answer.
#include <gtest/gtest.h>

#include <mutex>

#include "net/server.hpp"
#include "notify/hook_emit.hpp"
#include "util/env.hpp"
#include "util/json.hpp"

using namespace notify;

namespace {

// Each row compares the whole encoded text, so the order of the members and the fact that empty
// ones are still written are fixed here too, not just the parsed values.
TEST(HookEmitOptions, ParsingTable) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    // The session id used when no --session is given: the third row passes s1 here and s2 as the
    // option, and s2 comes out.
    std::string env;
    std::string want;
  } cases[] = {
      {{},
       "",
       R"({"session":"","type":"info","tool":"","arg_preview":"","risk":"","summary":"","ttl":0,"transcript_path":""})"},
      {{"--type", "approval", "--tool", "Bash", "--risk", "high", "--ttl", "5", "--arg", "ls -la"},
       "s7",
       R"({"session":"s7","type":"approval","tool":"Bash","arg_preview":"ls -la","risk":"high","summary":"","ttl":5,"transcript_path":""})"},
      // A repeated option keeps its last value; unknown words are skipped;
      // an option without a value at the end is ignored; joined values are
      // not understood.
      {{"--type", "done", "stray", "--type", "error", "--summary=hi", "--session", "s2", "--tool"},
       "s1",
       R"({"session":"s2","type":"error","tool":"","arg_preview":"","risk":"","summary":"","ttl":0,"transcript_path":""})"},
      // A ttl that is not a decimal integer counts as 0; --transcript maps.
      {{"--ttl", "5s", "--transcript", "/tmp/t.jsonl"},
       "",
       R"({"session":"","type":"info","tool":"","arg_preview":"","risk":"","summary":"","ttl":0,"transcript_path":"/tmp/t.jsonl"})"},
      // An option's value is the next argument, even when it looks like an option.
      {{"--summary", "--type", "done"},
       "",
       R"({"session":"","type":"info","tool":"","arg_preview":"","risk":"","summary":"--type","ttl":0,"transcript_path":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::jsonEncode(hookEmitBody(c.args, c.env)), c.want);
}

// The event a harness passes on standard input fills what no flag gave.
TEST(HookEmitOptions, HarnessEventOnStandardInput) {
  // No member names the tool: the expected Bash has to come out of the message text, and
  // permission_prompt turns the type into approval. With --type done the tool stays empty.
  const std::string notification =
      R"({"session_id":"abc","transcript_path":"/t/abc.jsonl","cwd":"/w","hook_event_name":"Notification",)"
      R"("message":"Claude needs your permission to use Bash","notification_type":"permission_prompt"})";
  struct Case {
    std::string in;
    std::vector<std::string> args;
    std::string want;  // "" when the input is no event
  } cases[] = {
      {notification,
       {},
       R"({"session":"s1","type":"approval","tool":"Bash","arg_preview":"","risk":"","summary":"Claude needs your permission to use Bash","ttl":0,"transcript_path":"/t/abc.jsonl","harness_session_id":"abc"})"},
      // Flags win over the event.
      {notification,
       {"--type", "done", "--summary", "finished", "--session", "s9"},
       R"({"session":"s9","type":"done","tool":"","arg_preview":"","risk":"","summary":"finished","ttl":0,"transcript_path":"/t/abc.jsonl","harness_session_id":"abc"})"},
      {R"({"hook_event_name":"Notification","message":"Claude is waiting for your input","notification_type":"idle_prompt"})",
       {},
       R"({"session":"s1","type":"info","tool":"","arg_preview":"","risk":"","summary":"Claude is waiting for your input","ttl":0,"transcript_path":""})"},
      {R"({"hook_event_name":"Stop","session_id":"abc","stop_hook_active":false})",
       {},
       R"({"session":"s1","type":"done","tool":"","arg_preview":"","risk":"","summary":"","ttl":0,"transcript_path":"","harness_session_id":"abc"})"},
      // Members of the wrong type are left empty.
      {R"({"message":7,"session_id":["x"],"transcript_path":null})",
       {},
       R"({"session":"s1","type":"info","tool":"","arg_preview":"","risk":"","summary":"","ttl":0,"transcript_path":""})"},
      {"", {}, ""},
      {"   \n", {}, ""},
      {"not json", {}, ""},
      {"[1,2]", {}, ""},
      {std::string(100000, '[') + std::string(100000, ']'), {}, ""},  // too deep to read
      {R"({"message":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})",
       {},
       R"({"session":"s1","type":"info","tool":"","arg_preview":"","risk":"","summary":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[","ttl":0,"transcript_path":""})"},
  };
  for (const auto& c : cases) {
    auto ev = parseHarnessHookEvent(c.in);
    if (c.want.empty()) {
      // Prints 40 bytes at most, since one of these inputs is 200000 bytes long.
      EXPECT_FALSE(ev) << c.in.substr(0, 40);
      continue;
    }
    ASSERT_TRUE(ev) << c.in;
    // "s1" plays the session from the environment. The event's session_id does not replace it; it
    // goes out as harness_session_id, which is left out when the event has no usable id.
    EXPECT_EQ(util::jsonEncode(hookEmitBody(c.args, "s1", &*ev)), c.want) << c.in;
  }
}

TEST(HookEmitOptions, AddressByChannel) {
  // Unset for the whole test, or a value in the caller's environment would hide the address chosen
  // by channel.
  env::ScopedOverride url("QUORVEL_BETA_HOOK_URL", std::nullopt);
  {
    env::ScopedOverride ch("TARVIK_CHANNEL", "stable");
    EXPECT_EQ(hookEmitURL(), "http://127.0.0.1:8099/api/hook");
  }
  {
    env::ScopedOverride ch("TARVIK_CHANNEL", "dev");
    EXPECT_EQ(hookEmitURL(), "http://127.0.0.1:18099/api/hook");
  }
  // A second override of the same variable, undone before url because locals are destroyed in
  // reverse order. The path /api/hook is added to the given base.
  env::ScopedOverride set("QUORVEL_BETA_HOOK_URL", "http://127.0.0.1:1234");
  EXPECT_EQ(hookEmitURL(), "http://127.0.0.1:1234/api/hook");
}

// Runs a real server on loopback that keeps parts of the last request and answers with the status
// and reply the test has set. Tests set those two before calling runHookEmitTo and read the
// recorded parts after it returns, under mu.
class HookEmitPost : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, so the address is known only from srv->addr()
    // afterwards.
    auto s = net::Server::start("127.0.0.1:0", [this](net::ResponseWriter& w, net::Request& r) {
      {
        std::lock_guard lk(mu);
        path = r.path;
        auth = r.headers.get("Authorization");
        ctype = r.headers.get("Content-Type");
        body = r.readBody(1 << 20).value_or("");
      }
      w.writeHeader(status);
      w.write(reply);
    });
    ASSERT_TRUE(s) << s.error();
    srv = std::move(*s);
    url.emplace("QUORVEL_BETA_HOOK_URL", "http://" + srv->addr());
  }
  // In the test that stops the server itself this is the second stop, so stop has to accept being
  // called twice.
  void TearDown() override { srv->stop(); }

  std::unique_ptr<net::Server> srv;
  // Optional, because the override needs the server's address and so can only be built in SetUp.
  std::optional<env::ScopedOverride> url;
  std::mutex mu;
  std::string path, auth, ctype, body;
  int status = 200;
  std::string reply;
};

TEST_F(HookEmitPost, AnswersAndHeaders) {
  env::ScopedOverride tok("QUORVEL_BETA_TOKEN", "tok-1");
  env::ScopedOverride sid("QZ_SESSION", "s3");
  std::string out;
  reply = R"({"id":"e1-1","type":"done"})"
          "\n";
  EXPECT_EQ(runHookEmitTo({"--type", "done"}, out), 0);
  EXPECT_EQ(out, "ok\n");
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(path, "/api/hook");
    EXPECT_EQ(auth, "Bearer tok-1");
    EXPECT_EQ(ctype, "application/json");
    EXPECT_EQ(json::parse(body)["session"], "s3");
  }
  const std::string suppressed =
      "hook-emit: suppressed (deduped \xE2\x80\x94 an earlier event already announced this turn)\n";
  // A 200 answer whose body is null, blank or empty means the event was suppressed, which still
  // counts as success.
  for (std::string r : {"null\n", "  \n", ""}) {
    reply = r;
    EXPECT_EQ(runHookEmitTo({"--type", "done"}, out), 0);
    // out still holds the text of the call before, so equality also shows that runHookEmitTo
    // replaces it rather than appending.
    EXPECT_EQ(out, suppressed);
  }
  status = 404;
  reply = "no such session\n";
  EXPECT_EQ(runHookEmitTo({}, out), 1);
  // Only the status is reported; the text the server sent with it is not passed on.
  EXPECT_EQ(out, "hook-emit: status 404\n");
}

TEST_F(HookEmitPost, NoTokenNoHeaderAndUnreachableHost) {
  env::ScopedOverride tok("QUORVEL_BETA_TOKEN", std::nullopt);
  std::string out;
  reply = "{}";
  // auth starts out empty as well, so this 0 is what shows that a request was really answered
  // without the header.
  EXPECT_EQ(runHookEmitTo({}, out), 0);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(auth, "");
  }
  // Kept before the stop, so that the override below can point at an address where nothing listens
  // any more.
  std::string addr = srv->addr();
  srv->stop();
  env::ScopedOverride dead("QUORVEL_BETA_HOOK_URL", "http://" + addr);
  EXPECT_EQ(runHookEmitTo({}, out), 1);
  // Only the prefix is compared, since the rest depends on how the connection failed.
  EXPECT_EQ(out.rfind("hook-emit: ", 0), 0u) << out;
}

}  // namespace
