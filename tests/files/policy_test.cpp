// Roots, containment, folder names, and the escapes every route refuses.
#include <fcntl.h>
#include <unistd.h>

#include "files/handlers.hpp"
#include "files/open_beneath.hpp"
#include "files/roots.hpp"
#include "files_fixture.hpp"

using namespace files_test;

namespace {

class Policy : public FilesFixture {};

TEST_F(Policy, RootListsParseAndTheUploadsFolderIsAppended) {
  set("QUORVEL_BETA_FILES_ROOTS", " /a/one ; /b/two/ ,, /c/./three ");
  set("QUORVEL_BETA_UPLOADS", "/up/loads");
  EXPECT_EQ(files::allowedFileRoots(), (std::vector<std::string>{"/a/one", "/b/two", "/c/three", "/up/loads"}));
  // With nothing set, the home folder; uploads inside it are not repeated.
  set("QUORVEL_BETA_FILES_ROOTS", std::nullopt);
  set("QUORVEL_BETA_UPLOADS", home + "/uploads");
  EXPECT_EQ(files::allowedFileRoots(), (std::vector<std::string>{home}));
  // The default write root is the inbox, created on demand.
  set("QUORVEL_BETA_FILES_WRITE_ROOTS", "");
  EXPECT_EQ(files::allowedFileWriteRoots(), (std::vector<std::string>{home + "/Downloads/Tarvik"}));
  EXPECT_TRUE(exists(home + "/Downloads/Tarvik"));
  set("HOME", std::nullopt);
  EXPECT_TRUE(files::allowedFileWriteRoots().empty());
}

TEST_F(Policy, ContainmentIsPerComponentAndCaseSensitive) {
  struct Case {
    const char* root;
    const char* path;
    bool inside;
  } cases[] = {
      {"/r", "/r", true},          {"/r", "/r/a/b", true},    {"/r", "/r/..data", true},
      {"/r", "/r/../x", false},    {"/r", "/rx", false},      {"/r", "../x", false},
      {"/r", "..\\x", false},      {"/r", "/R/a", false},     {"/r/", "/r/a", true},
      {"/", "/anything", true},    {"/r", "/r/a/../../x", false},
  };
  for (auto& c : cases) EXPECT_EQ(files::underRoot(c.root, c.path), c.inside) << c.root << " " << c.path;
}

TEST_F(Policy, PerFileLimitFallsBackOnBadValues) {
  for (const char* v : {"0", "-5", "abc", "", "12x"}) {
    set("QUORVEL_BETA_FILES_MAX_FILE", v);
    EXPECT_EQ(files::maxFileBytes(), 5368709120) << v;
  }
  set("QUORVEL_BETA_FILES_MAX_FILE", " 1000 ");
  EXPECT_EQ(files::maxFileBytes(), 1000);
}

TEST_F(Policy, FolderNames) {
  for (const char* ok : {"report", "a.b", "COM0", "LPT10", "..data", "con-notes"})
    EXPECT_TRUE(files::validWorkspaceDirName(ok)) << ok;
  for (const char* bad : {"", " x", "x ", "x.", "..", ".", "a/b", "a\\b", "a:b", "NUL", "nul.txt", "lpt9", "Lpt9.md",
                          "a\tb", "CON", "a*b", "a?b", "a|b", "a\"b", "<a>"})
    EXPECT_FALSE(files::validWorkspaceDirName(bad)) << bad;
}

TEST_F(Policy, ResolutionStatuses) {
  writeFile(root + "/f.txt", "x");
  EXPECT_EQ(files::filesResolveStatus(root + "/f.txt", true, false).status, 0);
  EXPECT_EQ(files::filesResolveStatus(root + "/missing", true, false).status, 404);
  EXPECT_EQ(files::filesResolveStatus(outside + "/missing", true, false).status, 403);
  // A new file needs its parent folder.
  EXPECT_EQ(files::filesResolveStatus(root + "/new.txt", false, true).status, 0);
  EXPECT_EQ(files::filesResolveStatus(root + "/nodir/new.txt", false, true).status, 404);
  EXPECT_EQ(files::filesResolveStatus(outside + "/nodir/new.txt", false, true).status, 403);
  // A link inside a root to a file inside it resolves to the file.
  ::symlink((root + "/f.txt").c_str(), (root + "/alias").c_str());
  auto r = files::filesResolveStatus(root + "/alias", true, false);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.path, root + "/f.txt");
  // The diff roots default to home.
  auto [dir, ok] = files::diffDirAllowed(home + "/proj/../proj");
  EXPECT_EQ(dir, home + "/proj");
  EXPECT_TRUE(ok);
  EXPECT_FALSE(files::diffDirAllowed(outside).second);
}

TEST_F(Policy, EveryEscapeIsRefused) {
  writeFile(outside + "/secret", "top secret");
  writeFile(root + "/ok.txt", "fine");
  ::symlink((outside + "/secret").c_str(), (root + "/link-out").c_str());
  ::symlink((outside + "/not-there").c_str(), (root + "/dangling-out").c_str());
  ::symlink(outside.c_str(), (root + "/dir-out").c_str());
  std::string upper = root;
  upper[1] = static_cast<char>(toupper(upper[1]));
  std::vector<std::string> targets = {
      "/api/files/get?path=" + q(root + "/../outside/secret"),
      "/api/files/get?path=" + root + "/%2e%2e/outside/secret",
      "/api/files/get?path=../../../../../../etc/passwd",
      "/api/files/get?path=%2E%2E%2F%2E%2E%2F%2E%2E%2F%2E%2E%2Fetc%2Fpasswd",
      "/api/files/get?path=" + q(root + "/link-out"),
      "/api/files/get?path=" + q(root + "/dangling-out"),
      "/api/files/get?path=" + q(root + "/dir-out/secret"),
      "/api/files/get?path=" + q(upper + "/ok.txt"),
  };
  for (auto& t : targets) {
    auto w = call(files::handleFilesGet, req("GET", t));
    EXPECT_EQ(w.code(), 403) << t;
    EXPECT_EQ(w.body(), "path not allowed (outside permitted roots)\n") << t;
  }
  // Writing through a dangling link would create its target outside.
  auto w = call(files::handleFilesPut, req("POST", "/api/files/put?path=" + q(root + "/dangling-out"), "data"));
  EXPECT_EQ(w.code(), 403);
  EXPECT_FALSE(exists(outside + "/not-there"));
  auto l = call(files::handleFilesList, req("GET", "/api/files/list?path=" + q(root + "/dir-out")));
  EXPECT_EQ(l.code(), 403);
}

TEST_F(Policy, ALinkSwappedInAfterTheCheckIsNotFollowed) {
  writeFile(root + "/sub/file.txt", "inside");
  writeFile(outside + "/file.txt", "outside");
  auto res = files::filesResolveStatus(root + "/sub/file.txt", true, false);
  ASSERT_EQ(res.status, 0);
  // Between the check and the open the folder becomes a link to outside.
  std::filesystem::rename(root + "/sub", root + "/sub-old");
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/sub").c_str()), 0);
  auto f = files::openBeneath(files::allowedFileRoots(), res.path, O_RDONLY);
  EXPECT_LT(f.fd, 0);
  EXPECT_TRUE(f.escaped());
  // The same for the file itself.
  std::filesystem::remove(root + "/sub");
  std::filesystem::rename(root + "/sub-old", root + "/sub");
  std::filesystem::remove(root + "/sub/file.txt");
  ASSERT_EQ(::symlink((outside + "/file.txt").c_str(), (root + "/sub/file.txt").c_str()), 0);
  f = files::openBeneath(files::allowedFileRoots(), res.path, O_RDONLY);
  EXPECT_LT(f.fd, 0);
  EXPECT_TRUE(f.escaped());
}

}  // namespace
