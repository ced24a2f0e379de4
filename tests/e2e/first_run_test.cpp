// A first run as a new user tries it: `make run` makes a private owner token
// file and points the agent at it, the host accepts that token, and a host
// started without any token says so.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "net/http_client.hpp"
#include "roles_process.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace {

using namespace roles_e2e;

class FirstRunE2E : public FrontEndTest {
 protected:
  std::string out(const std::string& name) { return util::readFile(dir_.path() + "/" + name).value_or(""); }
  // Runs scripts/run.sh with a stand-in agent that prints its word and the
  // token file it was given; returns what was printed.
  std::string runScript(const std::string& stateHome, const std::string& extraEnv = "") {
    std::string fake = dir_.path() + "/fake-agent";
    if (!util::fileExists(fake)) {
      EXPECT_TRUE(util::writeFileAtomic(fake, "#!/bin/sh\necho \"agent $1 file=$QUORVEL_BETA_TOKEN_FILE\"\n"));
      ::chmod(fake.c_str(), 0755);
    }
    std::string outFile = dir_.path() + "/run.out";
    std::string cmd = "env -i HOME='" + dir_.path() + "' XDG_STATE_HOME='" + stateHome + "' PATH=/usr/bin:/bin " +
                      extraEnv + " bash '" + AGENT_SOURCE_DIR + "/scripts/run.sh' '" + fake + "' > '" + outFile +
                      "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return util::readFile(outFile).value_or("");
  }
  int status(const std::string& path, const std::string& token) {
    net::ClientRequest req;
    req.url = "http://" + host_ + path;
    if (!token.empty()) req.headers.set("Authorization", "Bearer " + token);
    auto r = net::httpDo(req);
    return r ? r->status : -1;
  }
};

TEST_F(FirstRunE2E, RunMakesAPrivateTokenFileThatTheHostAccepts) {
  const std::string state = dir_.path() + "/state";
  const std::string file = state + "/tarvik/owner_token";
  std::string first = runScript(state);
  EXPECT_NE(first.find("owner token: " + file), std::string::npos) << first;
  EXPECT_NE(first.find("agent serve file=" + file), std::string::npos) << first;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string token(util::trimSpace(util::readFile(file).value_or("")));
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  // A second run keeps the same token: a running host and the user's copies
  // stay valid.
  runScript(state);
  EXPECT_EQ(util::trimSpace(util::readFile(file).value_or("")), token);
  // The LAN TLS listener is announced with how to turn it off.
  EXPECT_NE(first.find("LAN: serve also listens with TLS on every interface, port 7780"), std::string::npos) << first;
  EXPECT_NE(first.find("QUORVEL_BETA_LAN_OFF=1 make run"), std::string::npos) << first;
  // A configured token is left alone: no file, no line; with the LAN
  // listener off, nothing about it.
  std::string configured = runScript(dir_.path() + "/other", "QUORVEL_BETA_TOKEN=mine QUORVEL_BETA_LAN_OFF=1");
  EXPECT_EQ(configured, "agent serve file=\n");
  EXPECT_FALSE(util::fileExists(dir_.path() + "/other/tarvik/owner_token"));

  // The durable host given that file accepts the token and nothing else.
  Child host({"sessiond", "--addr", host_}, env({"QUORVEL_BETA_TOKEN=", "QUORVEL_BETA_TOKEN_FILE=" + file}),
             dir_.path() + "/host.out");
  ASSERT_TRUE(waitFor([&] { return status("/health", "") == 200; })) << out("host.out");
  EXPECT_EQ(status("/api/sessions", token), 200);
  EXPECT_EQ(status("/api/sessions", ""), 401);
  EXPECT_EQ(out("host.out").find("no owner token"), std::string::npos) << out("host.out");
}

TEST_F(FirstRunE2E, AHostWithoutAnOwnerTokenSaysSo) {
  Child host({"sessiond", "--addr", host_}, env({"QUORVEL_BETA_TOKEN="}), dir_.path() + "/host.out");
  ASSERT_TRUE(waitFor([&] { return status("/health", "") == 200; })) << out("host.out");
  EXPECT_TRUE(out("host.out")
                  .starts_with("sessiond: no owner token is set (QUORVEL_BETA_TOKEN or QUORVEL_BETA_TOKEN_FILE); "
                               "requests without a device "
                               "token answer 401\n"))
      << out("host.out");
}

}  // namespace
