// The durable host's secret file: written only once the host owns its port,
// and kept holding this host's secret whoever replaced or removed it.
#include <gtest/gtest.h>

#include <unistd.h>

#include "agent/forward_secret.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"
#include "util/temp_dir.hpp"

namespace agent {
namespace {

struct SecretFile {
  TempDir dir;
  env::ScopedOverride state{"XDG_STATE_HOME", dir.path};
  std::string path() const { return util::joinPath(util::baseStateDir(), "forward_secret"); }
  std::string read() const { return std::string(util::trimSpace(util::readFile(path()).value_or(""))); }
};

TEST(ForwardSecretKeeper, WritesNothingBeforeItIsPublished) {
  SecretFile f;
  ASSERT_TRUE(util::writeFileAtomic(f.path(), "running-host\n", 0600));
  auto keeper = forwardSecretKeeper();
  std::string mine = keeper.source();
  ASSERT_FALSE(mine.empty());
  // A host that never bound (a second one on the same state folder) leaves
  // the running host's secret in place, however often it is asked.
  EXPECT_EQ(keeper.source(), mine);
  EXPECT_EQ(f.read(), "running-host");
  keeper.publish();
  EXPECT_EQ(f.read(), mine);
}

TEST(ForwardSecretKeeper, APublishedSecretIsWrittenBackWhenReplacedOrRemoved) {
  SecretFile f;
  auto keeper = forwardSecretKeeper();
  keeper.publish();
  std::string mine = f.read();
  ASSERT_EQ(mine, keeper.source());
  ASSERT_EQ(::unlink(f.path().c_str()), 0);
  EXPECT_EQ(keeper.source(), mine);
  EXPECT_EQ(f.read(), mine);
  // A restored backup, another host's secret.
  ASSERT_TRUE(util::writeFileAtomic(f.path(), "someone-else\n", 0600));
  EXPECT_EQ(keeper.source(), mine);
  EXPECT_EQ(f.read(), mine);
}

}  // namespace
}  // namespace agent
