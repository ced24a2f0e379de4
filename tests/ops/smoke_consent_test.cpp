// `smoke` types into AI sessions only with consent: the user confirms on a
// terminal, or passes --yes or the session ids; without a terminal nothing
// is typed. A fake agent lists one AI run and records what is sent.
#include <gtest/gtest.h>

#include <mutex>

#include "net/server.hpp"
#include "ops/smoke.hpp"
#include "util/env.hpp"

namespace {

class SmokeConsent : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = net::Server::start("127.0.0.1:0", [this](net::ResponseWriter& w, net::Request& r) {
      w.header().set("Content-Type", "application/json");
      if (r.path == "/api/agents/runs") {
        w.write(R"({"runs":[{"id":"s4","title":"claude","provider":"claude","state":"idle"},)"
                R"({"id":"s5","title":"bash","provider":"","state":"idle"}]})");
        return;
      }
      if (r.path == "/api/sessions/send") {
        std::lock_guard lk(mu_);
        sends_.push_back(r.query("id"));
      }
      w.write(R"({"preview":""})");
    });
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
    url_ = std::make_unique<env::ScopedOverride>("QUORVEL_BETA_HOOK_URL", "http://" + server_->addr());
    token_ = std::make_unique<env::ScopedOverride>("QUORVEL_BETA_TOKEN", "t");
  }
  void TearDown() override {
    url_.reset();
    server_->stop();
  }
  std::vector<std::string> sends() {
    std::lock_guard lk(mu_);
    return sends_;
  }
  // Runs smoke with a terminal that answers `answer` (none: no terminal).
  int smoke(std::vector<std::string> args, std::optional<std::string> answer) {
    args.insert(args.end(), {"--settle", "1ms"});
    ops::SmokePrompt p;
    p.terminal = answer.has_value();
    p.readLine = [answer, this]() -> std::optional<std::string> {
      ++asked_;
      return answer;
    };
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int rc = ops::runSmokeWith(args, p);
    out_ = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    return rc;
  }

  std::unique_ptr<net::Server> server_;
  std::unique_ptr<env::ScopedOverride> url_, token_;
  std::mutex mu_;
  std::vector<std::string> sends_;
  int asked_ = 0;
  std::string out_;
};

TEST_F(SmokeConsent, NoTerminalNeedsYesOrIds) {
  EXPECT_EQ(smoke({}, std::nullopt), 2);
  EXPECT_TRUE(sends().empty());
  EXPECT_EQ(asked_, 0);
  EXPECT_NE(out_.find("  s4     claude"), std::string::npos) << out_;
  EXPECT_NE(out_.find("pass --yes, or the session ids to test"), std::string::npos) << out_;
  EXPECT_EQ(smoke({"--no-send"}, std::nullopt), 0) << out_;
  EXPECT_TRUE(sends().empty());

  smoke({"--yes"}, std::nullopt);
  EXPECT_FALSE(sends().empty());
  EXPECT_EQ(sends().front(), "s4");
}

TEST_F(SmokeConsent, NamedSessionsAreTheConsent) {
  smoke({"s5"}, std::nullopt);  // named: even a session that is no AI session
  EXPECT_EQ(asked_, 0);
  ASSERT_FALSE(sends().empty());
  for (const auto& id : sends()) EXPECT_EQ(id, "s5");
  EXPECT_EQ(smoke({"s7"}, std::nullopt), 1);
  EXPECT_EQ(out_, "smoke: no session \"s7\"\n");
}

TEST_F(SmokeConsent, ATerminalIsAsked) {
  for (auto no : {"", "n", "no", "whatever"}) {
    EXPECT_EQ(smoke({}, std::string(no)), 1) << no;
    EXPECT_TRUE(sends().empty()) << no;
  }
  EXPECT_EQ(asked_, 4);
  EXPECT_NE(out_.find("Go on? [y/N] smoke: nothing typed\n"), std::string::npos) << out_;
  smoke({}, std::string(" Y "));
  EXPECT_EQ(asked_, 5);
  EXPECT_FALSE(sends().empty());
}

}  // namespace
