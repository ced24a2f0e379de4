// Roots, containment, folder names, and the escapes every route refuses.
#include <fcntl.h>
#include <unistd.h>

#include "files/agent_secrets.hpp"
#include "files/handlers.hpp"
#include "files/open_beneath.hpp"
#include "files/roots.hpp"
#include "files_fixture.hpp"

using namespace files_test;

namespace {

// Checks which paths the file routes accept and which they refuse. The tests change settings
// through the fixture, then either ask the roots, resolution and open functions directly or send
// requests to the handlers. Resolution turns a requested name into a real path with status 0, or
// into an HTTP status. The check and the open are separate steps, so two tests change the tree
// between them and expect the open to refuse what the check had accepted. Settings and hooks have
// to be in place before the call they are meant to affect.
class Policy : public FilesFixture {};

TEST_F(Policy, RootListsParseAndTheUploadsFolderIsAppended) {
  set("QUORVEL_BETA_FILES_ROOTS", " /a/one ; /b/two/ ,, /c/./three ");
  set("QUORVEL_BETA_UPLOADS", "/up/loads");
  set("QUORVEL_BETA_FILES_WRITE_ROOTS", "/b/two/in");
  // Commas and semicolons both separate entries, the spaces around them go and empty entries are
  // dropped. "/b/two/" loses its slash and "/c/./three" its dot. The write root /b/two/in is not
  // listed because /b/two already covers it.
  EXPECT_EQ(files::allowedFileRoots(), (std::vector<std::string>{"/a/one", "/b/two", "/c/three", "/up/loads"}));
  // A write root outside them is read back as well.
  set("QUORVEL_BETA_FILES_WRITE_ROOTS", "/d/drop");
  EXPECT_EQ(files::allowedFileRoots(),
            (std::vector<std::string>{"/a/one", "/b/two", "/c/three", "/up/loads", "/d/drop"}));
  // With nothing set, the home folder; uploads and the inbox inside it are
  // not repeated, and reading makes no inbox.
  set("QUORVEL_BETA_FILES_ROOTS", std::nullopt);
  set("QUORVEL_BETA_UPLOADS", home + "/uploads");
  set("QUORVEL_BETA_FILES_WRITE_ROOTS", "");
  EXPECT_EQ(files::allowedFileRoots(), (std::vector<std::string>{home}));
  // This must come before the write roots are asked for, because that call creates the folder.
  EXPECT_FALSE(exists(home + "/Downloads/Tarvik"));
  // The default write root is the inbox, created on demand.
  EXPECT_EQ(files::allowedFileWriteRoots(), (std::vector<std::string>{home + "/Downloads/Tarvik"}));
  EXPECT_TRUE(exists(home + "/Downloads/Tarvik"));
  set("HOME", std::nullopt);
  // Without a home folder there is no place for the default inbox, so nothing is writable.
  EXPECT_TRUE(files::allowedFileWriteRoots().empty());
}

TEST_F(Policy, ContainmentIsPerComponentAndCaseSensitive) {
  // The telling cases are "/rx", which shares the text "/r" but is another folder, and "..data",
  // an ordinary name that only begins with two dots. "/r/a/../../x" folds to "/x" and so falls
  // outside, although it starts with the root.
  struct Case {
    const char* root;
    const char* path;
    bool inside;
  } cases[] = {
      {"/r", "/r", true},    {"/r", "/r/a/b", true},   {"/r", "/r/..data", true},     {"/r", "/r/../x", false},
      {"/r", "/rx", false},  {"/r", "../x", false},    {"/r", "..\\x", false},        {"/r", "/R/a", false},
      {"/r/", "/r/a", true}, {"/", "/anything", true}, {"/r", "/r/a/../../x", false},
  };
  for (auto& c : cases) EXPECT_EQ(files::underRoot(c.root, c.path), c.inside) << c.root << " " << c.path;
}

TEST_F(Policy, PerFileLimitFallsBackOnBadValues) {
  // "12x" must not be read as 12: one bad character discards the whole value. Zero and negative
  // numbers also give the default, which is 5 * 1024^3 bytes.
  for (const char* v : {"0", "-5", "abc", "", "12x"}) {
    set("QUORVEL_BETA_FILES_MAX_FILE", v);
    EXPECT_EQ(files::maxFileBytes(), 5368709120) << v;
  }
  set("QUORVEL_BETA_FILES_MAX_FILE", " 1000 ");
  EXPECT_EQ(files::maxFileBytes(), 1000);
}

TEST_F(Policy, FolderNames) {
  // COM0, LPT10 and con-notes only resemble reserved Windows device names, so an exact comparison
  // has to let them through.
  for (const char* ok : {"report", "a.b", "COM0", "LPT10", "..data", "con-notes"})
    EXPECT_TRUE(files::validWorkspaceDirName(ok)) << ok;
  // Reserved device names are refused in upper or lower case and also with an extension, as in
  // "nul.txt" and "Lpt9.md". Spaces at either end, a dot at the end, separators and control
  // characters are refused too.
  for (const char* bad : {"",        " x",   "x ",      "x.",   "..",  ".",   "a/b", "a\\b", "a:b",  "NUL",
                          "nul.txt", "lpt9", "Lpt9.md", "a\tb", "CON", "a*b", "a?b", "a|b",  "a\"b", "<a>"})
    EXPECT_FALSE(files::validWorkspaceDirName(bad)) << bad;
}

TEST_F(Policy, ResolutionStatuses) {
  writeFile(root + "/f.txt", "x");
  // The flags true, false ask for something that already exists, as a download does; false, true
  // ask for a place to write, where the file itself may be missing.
  EXPECT_EQ(files::filesResolveStatus(root + "/f.txt", true, false).status, 0);
  EXPECT_EQ(files::filesResolveStatus(root + "/missing", true, false).status, 404);
  // Outside the roots a missing file gives 403, not 404, so the answer does not tell a caller what
  // exists there.
  EXPECT_EQ(files::filesResolveStatus(outside + "/missing", true, false).status, 403);
  // A new file needs its parent folder.
  EXPECT_EQ(files::filesResolveStatus(root + "/new.txt", false, true).status, 0);
  EXPECT_EQ(files::filesResolveStatus(root + "/nodir/new.txt", false, true).status, 404);
  EXPECT_EQ(files::filesResolveStatus(outside + "/nodir/new.txt", false, true).status, 403);
  // A link inside a root to a file inside it resolves to the file.
  ::symlink((root + "/f.txt").c_str(), (root + "/alias").c_str());
  auto r = files::filesResolveStatus(root + "/alias", true, false);
  EXPECT_EQ(r.status, 0);
  // The result carries the real file's path, not the alias. Code that opens the file should use
  // this path, since it is the one that was checked.
  EXPECT_EQ(r.path, root + "/f.txt");
  // The diff roots default to home.
  auto [dir, ok] = files::diffDirAllowed(home + "/proj/../proj");
  // The folder comes back with its ".." folded away, so the check and the caller work on the same
  // spelling.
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
  // Only the first letter after the leading slash changes case. The rest of the path still names
  // ok.txt, which shows that roots are compared case-sensitively.
  std::string upper = root;
  upper[1] = static_cast<char>(toupper(upper[1]));
  // The list mixes plain, percent-encoded and relative climbs with links to a file, to a missing
  // file and to a folder. The hand-written %2e forms are not passed through q, so the route has to
  // decode them before it checks.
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
    // The same text for each target keeps the reply from showing which rule refused it or whether
    // the file exists.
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
  // The path still reads as inside the root and passed the check earlier, so only the open itself
  // can notice that a folder on the way is now a link.
  auto f = files::openBeneath(files::allowedFileRoots(), res.path, O_RDONLY);
  EXPECT_LT(f.fd, 0);
  // A negative descriptor alone could also mean a missing file; escaped() shows that the open was
  // refused for leaving the roots.
  EXPECT_TRUE(f.escaped());
  // The same for the file itself.
  std::filesystem::remove(root + "/sub");
  std::filesystem::rename(root + "/sub-old", root + "/sub");
  std::filesystem::remove(root + "/sub/file.txt");
  ASSERT_EQ(::symlink((outside + "/file.txt").c_str(), (root + "/sub/file.txt").c_str()), 0);
  // This time the folder is real and the last component is the link, so checking the parent
  // folders alone would not be enough.
  f = files::openBeneath(files::allowedFileRoots(), res.path, O_RDONLY);
  EXPECT_LT(f.fd, 0);
  EXPECT_TRUE(f.escaped());
}

TEST_F(Policy, RootsReachedThroughALinkAreResolved) {
  // Home is a link to the real folder, and so is a write root.
  std::string realHome = base + "/real-home";
  std::filesystem::create_directories(realHome + "/Downloads/Tarvik");
  writeFile(realHome + "/notes.txt", "hi");
  ASSERT_EQ(::symlink(realHome.c_str(), (base + "/home-link").c_str()), 0);
  set("HOME", base + "/home-link");
  set("QUORVEL_BETA_FILES_ROOTS", std::nullopt);
  set("QUORVEL_BETA_FILES_WRITE_ROOTS", std::nullopt);
  set("QUORVEL_BETA_DIFF_ROOTS", std::nullopt);
  // Only the first entry is compared because the uploads folder can follow it in the list.
  EXPECT_EQ(files::allowedFileRoots().front(), realHome);
  EXPECT_EQ(files::allowedFileWriteRoots(), (std::vector<std::string>{realHome + "/Downloads/Tarvik"}));
  auto r = files::filesResolveStatus(base + "/home-link/notes.txt", true, false);
  EXPECT_EQ(r.status, 0);
  // The request names the link and the answer names the real folder. Both the roots and the
  // request have to be resolved, or the two would never match.
  EXPECT_EQ(r.path, realHome + "/notes.txt");
  EXPECT_EQ(files::filesResolveStatus(base + "/home-link/Downloads/Tarvik/new.bin", false, true).status, 0);
  EXPECT_TRUE(files::diffDirAllowed(base + "/home-link").second);
  auto l = call(files::handleFilesList, req("GET", "/api/files/list?path=" + q(base + "/home-link")));
  ASSERT_EQ(l.code(), 200) << l.body();
  // The two entries are Downloads and notes.txt.
  EXPECT_EQ(body(l)["entries"].size(), 2u);
  auto g = call(files::handleFilesGet, req("GET", "/api/files/get?path=" + q(base + "/home-link/notes.txt")));
  EXPECT_EQ(g.body(), "hi");
}

// ~/Downloads linked to a disk outside the home folder: what is uploaded to
// the inbox there is read back by either name, and the rest of that disk
// stays out of reach.
TEST_F(Policy, UploadsThroughALinkedDownloadsFolderAreReadBack) {
  // The Tarvik folder is not made here: the upload depends on the default inbox being created on
  // demand, this time through the link.
  std::filesystem::create_directories(outside + "/Downloads");
  ASSERT_EQ(::symlink((outside + "/Downloads").c_str(), (home + "/Downloads").c_str()), 0);
  writeFile(outside + "/Downloads/other.txt", "not shared");
  set("QUORVEL_BETA_FILES_ROOTS", std::nullopt);
  set("QUORVEL_BETA_FILES_WRITE_ROOTS", std::nullopt);
  const std::string named = home + "/Downloads/Tarvik/a.txt";
  auto put = call(files::handleFilesPut, req("POST", "/api/files/put?path=" + q(named), "hello"));
  ASSERT_EQ(put.code(), 200) << put.body();
  const std::string stored = body(put)["path"];
  // The reply gives the real location, outside home, so clients may come back with either that
  // path or the one they asked for.
  EXPECT_EQ(stored, outside + "/Downloads/Tarvik/a.txt");
  for (const std::string& p : {named, stored}) {
    auto g = call(files::handleFilesGet, req("GET", "/api/files/get?path=" + q(p)));
    EXPECT_EQ(g.code(), 200) << p << ": " << g.body();
    EXPECT_EQ(g.body(), "hello") << p;
    EXPECT_EQ(call(files::handleFilesStat, req("GET", "/api/files/stat?path=" + q(p))).code(), 200) << p;
    EXPECT_EQ(call(files::handleFilesGrant, req("POST", "/api/files/grant", json{{"path", p}}.dump())).code(), 200)
        << p;
  }
  auto l = call(files::handleFilesList, req("GET", "/api/files/list?path=" + q(home + "/Downloads/Tarvik")));
  ASSERT_EQ(l.code(), 200) << l.body();
  EXPECT_EQ(body(l)["entries"].size(), 1u);
  // other.txt lies under home by name but resolves to the other disk. Only the inbox there is a
  // root, not the Downloads folder around it.
  EXPECT_EQ(call(files::handleFilesGet, req("GET", "/api/files/get?path=" + q(home + "/Downloads/other.txt"))).code(),
            403);
}

// The owner token linked in under a vetted name between the check and the
// open: the download serves nothing of it, a resumed upload appends nothing.
TEST_F(Policy, AHardLinkMadeAfterTheCheckIsRefusedAtTheOpen) {
  const std::string token = base + "/state/tarvik/owner_token", notes = root + "/notes.txt";
  writeFile(token, "owner-secret");
  writeFile(notes, "notes");
  bool armed = true;
  // The hook runs once a path has been resolved and before the file is opened, which makes the
  // race happen on every run.
  files::setResolvedHookForTest([&](const std::string& p) {
    if (!armed || p != notes) return;
    armed = false;
    // link() fails if the new name exists, so the token is linked under a spare name and then
    // renamed over the notes. A hard link has no target path to resolve, so the path check cannot
    // see the change.
    ASSERT_EQ(::link(token.c_str(), (root + "/swap").c_str()), 0);
    ASSERT_EQ(::rename((root + "/swap").c_str(), notes.c_str()), 0);
  });
  // The hook refers to local variables, so it has to be cleared however the test ends, including a
  // failed ASSERT that returns early.
  struct Unhook {
    ~Unhook() { files::setResolvedHookForTest({}); }
  } unhook;
  auto g = call(files::handleFilesGet, req("GET", "/api/files/get?path=" + q(notes)));
  EXPECT_EQ(g.code(), 403) << g.body();
  EXPECT_EQ(g.body().find("owner-secret"), std::string::npos);
  // Proves that the swap took place; otherwise the 403 could have had some other cause.
  ASSERT_FALSE(armed);
  // The name is removed before the file is written again, because notes now shares its data with
  // the token and a write in place would change both.
  std::filesystem::remove(notes);
  writeFile(notes, "notes");
  armed = true;
  // The offset 12 is the length of "owner-secret". It matches the size of the swapped-in file, so
  // an offset mismatch cannot be what refuses the request.
  auto put = call(files::handleFilesPut, req("POST", "/api/files/put?off=12&path=" + q(notes), "appended"));
  EXPECT_EQ(put.code(), 403) << put.body();
  EXPECT_EQ(readFile(token), "owner-secret");
}

TEST_F(Policy, TheAgentsSecretsAreNeverReachable) {
  // Everything readable and writable, the state folder, the token file and
  // the agent key included.
  set("QUORVEL_BETA_FILES_ROOTS", base);
  set("QUORVEL_BETA_FILES_WRITE_ROOTS", base);
  set("QUORVEL_BETA_DIFF_ROOTS", base);
  set("QUORVEL_BETA_TOKEN_FILE", outside + "/owner.tok");
  set("QUORVEL_BETA_AGENT_KEY", outside + "/agent.key");
  writeFile(base + "/state/tarvik/owner_token", "owner");
  writeFile(base + "/state/tarvik/devices.json", "{}");
  writeFile(home + "/.local/state/tarvik-dev/owner_token", "dev owner");
  writeFile(outside + "/owner.tok", "owner");
  writeFile(outside + "/agent.key", "key");
  writeFile(outside + "/plain.txt", "fine");
  ::symlink((base + "/state/tarvik/owner_token").c_str(), (root + "/innocent").c_str());
  // The list also holds the state folder itself, a missing name inside it and a link with a
  // harmless name. The missing one must give 403 too, not 404.
  for (const std::string& p : {base + "/state/tarvik/owner_token", base + "/state/tarvik",
                               base + "/state/tarvik/missing", home + "/.local/state/tarvik-dev/owner_token",
                               outside + "/owner.tok", outside + "/agent.key", root + "/innocent"}) {
    EXPECT_EQ(files::filesResolveStatus(p, true, false).status, 403) << p;
    EXPECT_EQ(files::filesResolveStatus(p, false, true).status, 403) << p;
  }
  // plain.txt lies beside the token and the key and stays readable, so those two are refused as
  // single files and not by their folder.
  EXPECT_EQ(files::filesResolveStatus(outside + "/plain.txt", true, false).status, 0);
  EXPECT_FALSE(files::diffDirAllowed(base + "/state/tarvik").second);
  EXPECT_TRUE(files::diffDirAllowed(base + "/state").second);
  // A manifest of a folder around the state skips it and lists the rest.
  auto m = call(files::handleFilesManifest, req("GET", "/api/files/manifest?path=" + q(base + "/state")));
  ASSERT_EQ(m.code(), 200) << m.body();
  EXPECT_EQ(body(m)["count"], 0);
  // Stores named from above the file routes are refused as well.
  files::setExtraSecretPaths([this] { return std::vector<std::string>{outside + "/plain.txt"}; });
  // The same file was accepted above, so the refusal comes from the added list alone.
  EXPECT_EQ(files::filesResolveStatus(outside + "/plain.txt", true, false).status, 403);
  // The callback captures this test object, so it must not outlive the test.
  files::setExtraSecretPaths({});
}

TEST_F(Policy, ANulByteInAPathIsRefusedNotCut) {
  // If the path were cut at the NUL, "a" would be found and served, and the request would succeed
  // instead of giving 400.
  writeFile(root + "/a", "short name");
  // Added after q() has done its encoding, so that the percent sign is not encoded a second time.
  const std::string nul = "%00";
  struct Case {
    std::function<net::ResponseRecorder()> call;
    const char* what;
  } cases[] = {
      {[&] { return call(files::handleFilesGet, req("GET", "/api/files/get?path=" + q(root + "/a") + nul + "b")); },
       "get"},
      {[&] { return call(files::handleFilesList, req("GET", "/api/files/list?path=" + q(root) + nul + "x")); }, "list"},
      {[&] { return call(files::handleFilesStat, req("GET", "/api/files/stat?path=" + q(root + "/a") + nul)); },
       "stat"},
      {[&] { return call(files::handleFilesManifest, req("GET", "/api/files/manifest?path=" + q(root) + nul)); },
       "manifest"},
      {[&] {
         return call(files::handleFilesPut, req("POST", "/api/files/put?path=" + q(root + "/up") + nul + "x", "d"));
       },
       "put"},
      {[&] {
         // This path travels in JSON, not in the query. The NUL is built with a count because a
         // plain literal would end at it.
         return call(
             files::handleFilesGrant,
             req("POST", "/api/files/grant", util::jsonEncode(json{{"path", root + "/a" + std::string(1, '\0')}})));
       },
       "grant"},
  };
  for (auto& c : cases) {
    auto w = c.call();
    EXPECT_EQ(w.code(), 400) << c.what << ": " << w.body();
    EXPECT_EQ(w.body(), "path contains a NUL byte\n") << c.what;
  }
  // A path cut at the NUL would have created this file.
  EXPECT_FALSE(exists(root + "/up"));
  // The explicit length 4 keeps the NUL and the "b" after it; without it the string would end at
  // "/a".
  EXPECT_EQ(files::filesResolveStatus(root + std::string("/a\0b", 4), true, false).status, 400);
  EXPECT_FALSE(files::diffDirAllowed(root + std::string("\0x", 2)).second);
}

}  // namespace
