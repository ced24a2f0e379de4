/*
 * Checks how the channel guard finds settings that belong to the other channel, and the text it
 * refuses with. The fixture first sets up an environment with no split, and each test then
 * overrides single variables on top of it. The expected values assume a binary compiled as stable.
 * Splits are flattened to text, so one comparison covers their number, order and wording.
 */
#include <gtest/gtest.h>

#include "agent/channel.hpp"
#include "util/env.hpp"

using env::ScopedOverride;

namespace {
// A stable, consistent environment: state under a folder of ours, a fixed
// node name, nothing else set.
struct Guard : ::testing::Test {
  ScopedOverride xdg{"XDG_STATE_HOME", "/state"};
  // The name has no -dev suffix, which suits stable; the last row of the table expects it to be
  // reported once the channel is dev.
  ScopedOverride node{"QUORVEL_BETA_NODE_HOSTNAME", "tarvik-pc"};
  ScopedOverride ch{"TARVIK_CHANNEL", std::nullopt};
  ScopedOverride guard{"QUORVEL_BETA_MESH_GUARD", std::nullopt};
  ScopedOverride meshDir{"QUORVEL_BETA_MESH_DIR", std::nullopt};
  ScopedOverride pairDir{"QUORVEL_BETA_PAIRING_DIR", std::nullopt};
  ScopedOverride key{"QUORVEL_BETA_AGENT_KEY", std::nullopt};
  ScopedOverride sessiond{"QUORVEL_BETA_SESSIOND", std::nullopt};
};

// Gives one line per split, as which|want|got, and an empty text when there is none.
std::string render(const std::vector<agent::channelSplit>& s) {
  std::string out;
  for (const auto& x : s) out += x.which + "|" + x.want + "|" + x.got + "\n";
  return out;
}
}  // namespace

// The channel name is matched without regard to case or outer spaces, yet reported as it was set
// (" beta"). Stable wants ports 7766 and 8099, dev wants 17766 and 18099; a session host value
// without a port is no split. The last row turns the channel to dev, so the same checks now want
// the dev values.
TEST_F(Guard, SplitTable) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"TARVIK_CHANNEL", "Stable "}}, ""},
      {{{"TARVIK_CHANNEL", ""}}, ""},
      {{{"TARVIK_CHANNEL", " beta"}}, "TARVIK_CHANNEL|stable|dev| beta\n"},
      {{{"QUORVEL_BETA_MESH_GUARD", "127.0.0.1:17766"}}, "QUORVEL_BETA_MESH_GUARD|*:7766|127.0.0.1:17766\n"},
      {{{"QUORVEL_BETA_SESSIOND", "off"}}, ""},
      {{{"QUORVEL_BETA_SESSIOND", "Default"}}, ""},
      {{{"QUORVEL_BETA_SESSIOND", "myhost"}}, ""},
      {{{"QUORVEL_BETA_SESSIOND", " 127.0.0.1:18099 "}}, "QUORVEL_BETA_SESSIOND|*:8099|127.0.0.1:18099\n"},
      {{{"QUORVEL_BETA_AGENT_KEY", "/home/u/Tarvik-Dev/agent_ed25519"}},
       "QUORVEL_BETA_AGENT_KEY|NOT under the Tarvik-Dev tree|/home/u/Tarvik-Dev/agent_ed25519\n"},
      {{{"QUORVEL_BETA_NODE_HOSTNAME", "tarvik-pc-dev"}}, "node hostname|no -dev suffix|tarvik-pc-dev\n"},
      {{{"QUORVEL_BETA_MESH_DIR", "/x/TARVIK-DEV/mesh"}},
       "QUORVEL_BETA_MESH_DIR|NOT under the Tarvik-Dev tree|/x/TARVIK-DEV/mesh\n"},
      // Every split is reported, in the order of the checks.
      {{{"TARVIK_CHANNEL", "dev"},
        {"XDG_STATE_HOME", "/state"},
        {"QUORVEL_BETA_NODE_HOSTNAME", "tarvik-pc"},
        {"QUORVEL_BETA_MESH_GUARD", "127.0.0.1:7766"},
        {"QUORVEL_BETA_PAIRING_DIR", "/elsewhere"},
        {"QUORVEL_BETA_SESSIOND", "127.0.0.1:8099"}},
       "TARVIK_CHANNEL vs compiled binary|stable|dev\n"
       "QUORVEL_BETA_MESH_GUARD|*:17766|127.0.0.1:7766\n"
       "node hostname|*-dev|tarvik-pc\n"
       "QUORVEL_BETA_PAIRING_DIR|under the Tarvik-Dev tree|/elsewhere/agent_pairing.json\n"
       "QUORVEL_BETA_SESSIOND|*:18099|127.0.0.1:8099\n"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so a row's overrides end with it; the next row counts on the
    // fixture's values being back.
    std::vector<std::unique_ptr<ScopedOverride>> ov;
    // The value is passed as a string, so the row with "" tests a variable that is set but empty,
    // unlike the fixture's nullopt.
    for (auto [k, v] : c.env) ov.push_back(std::make_unique<ScopedOverride>(k, std::string(v)));
    // A failure is labelled with the value of the row's first variable, which tells the rows
    // apart.
    EXPECT_EQ(render(agent::channelChecks()), c.want) << (c.env.empty() ? "(none)" : c.env[0].second);
  }
}

// The split is made up here to show the quoting: its name is printed raw, while the wanted and
// found values have quotes and backslashes escaped.
TEST_F(Guard, RefusalText) {
  ScopedOverride c("TARVIK_CHANNEL", "dev");
  std::string bar(68, '=');
  std::string text = agent::channelRefusalText("sessiond", {{"A\\B", "w\"x", "C:\\p"}});
  EXPECT_EQ(text,
            "\n" + bar +
                "\nTARVIK CHANNEL POISONED (sessiond) - refusing to start on the wrong channel\n"
                "  resolved channel=\"dev\"  TARVIK_CHANNEL=\"dev\"  compiled=\"stable\"\n"
                "  SPLIT A\\B: want \"w\\\"x\", got \"C:\\\\p\"\n"
                "  A leaked env var flipped the channel; the guard/state would target the OTHER channel and this\n"
                "  launch would silently no-op (2026-07-12 black-screen incident). Relaunch via the pinned\n"
                "  run_{serve,sessiond,mesh}_dev.cmd (setlocal-pinned env) - do NOT inherit this shell's env.\n" +
                bar + "\n");
}
