/*
 * Pins how overridden variables decide the state folder, the channel, the local addresses and the
 * node name, and how a path is cut to its last part. Overrides come from ScopedOverride objects,
 * and the util functions must see them at the time of the call, since one process goes through
 * several channels here.
 */
#include <gtest/gtest.h>

#include "util/channel.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/statepaths.hpp"

using env::ScopedOverride;

TEST(BaseStateDir, LadderByChannel) {
  const std::string exeDir = util::executableDir();
  struct Case {
    const char* channel;
    const char* xdg;
    const char* home;
    std::string want;
  } cases[] = {
      {nullptr, "/x", "/home/u", "/x/tarvik"},
      {"dev", "/x/", "/home/u", "/x/tarvik-dev"},
      {" Dev ", "/x//y", "/home/u", "/x/y/tarvik-dev"},
      {nullptr, "", "/home/u", "/home/u/.local/state/tarvik"},
      {"dev", "", "/home/u/", "/home/u/.local/state/tarvik-dev"},
      {"beta", "", "/home/u", "/home/u/.local/state/tarvik"},
      // Without a state or home folder: beside the executable, by channel, so
      // the two channels never share the fallback folder.
      {nullptr, "", "", exeDir + "/tarvik-state"},
      {"dev", "", "", exeDir + "/tarvik-dev-state"},
  };
  for (const auto& c : cases) {
    // A null channel is passed as nullopt, the unset case, while xdg and home are always strings.
    // An empty one must make the ladder step down, from /x/tarvik to /home/u/.local/state/tarvik.
    ScopedOverride ch("TARVIK_CHANNEL", c.channel ? std::optional<std::string>(c.channel) : std::nullopt);
    ScopedOverride xdg("XDG_STATE_HOME", std::string(c.xdg));
    ScopedOverride home("HOME", std::string(c.home));
    EXPECT_EQ(util::baseStateDir(), c.want)
        << (c.channel ? c.channel : "(unset)") << " xdg=" << c.xdg << " home=" << c.home;
  }
}

TEST(BaseStateDir, ChannelValues) {
  {
    // The inner block ends this override before the DEV one starts.
    ScopedOverride ch("TARVIK_CHANNEL", std::nullopt);
    EXPECT_EQ(util::runtimeChannel(), "stable");
    EXPECT_EQ(util::defaultSessiondAddr(), "127.0.0.1:8099");
    EXPECT_EQ(util::frontendAddr(), "127.0.0.1:8088");
    EXPECT_EQ(util::channelNodeName("pc"), "pc");
  }
  ScopedOverride ch("TARVIK_CHANNEL", "DEV");
  EXPECT_EQ(util::runtimeChannel(), "dev");
  EXPECT_EQ(util::defaultSessiondAddr(), "127.0.0.1:18099");
  EXPECT_EQ(util::meshGuardAddr(), "127.0.0.1:17766");
  EXPECT_EQ(util::adbForwardAddr(), "127.0.0.1:16555");
  EXPECT_EQ(util::channelNodeName("pc"), "pc-dev");
  // The suffix is not added twice.
  EXPECT_EQ(util::channelNodeName("pc-dev"), "pc-dev");
}

TEST(PortableBase, Forms) {
  EXPECT_EQ(util::portableBase("C:\\work\\repo\\"), "repo");
  EXPECT_EQ(util::portableBase("a/b/c"), "c");
  EXPECT_EQ(util::portableBase("///"), "");
  EXPECT_EQ(util::portableBase("\\\\"), "");
  EXPECT_EQ(util::portableBase("   "), "");
  EXPECT_EQ(util::portableBase("plain-name"), "plain-name");
  // Outer spaces are dropped and a backslash separates as well.
  EXPECT_EQ(util::portableBase("  a\\b  "), "b");
}
