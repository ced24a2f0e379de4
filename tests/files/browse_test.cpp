// Listing, stat, folder creation and manifests.
#include <unistd.h>

#include "files/handlers.hpp"
#include "files_fixture.hpp"

using namespace files_test;

namespace {

// The tests call the handlers directly with built requests and read the recorded response. Each
// one works on folders supplied by the fixture, where root is an allowed folder and outside is
// not.
class Browse : public FilesFixture {};

// Keeps the order of the entries, so comparing the result checks sorting as well as content. Each
// entry must carry a string name, because the conversion throws on any other type.
std::vector<std::string> names(const json& entries) {
  std::vector<std::string> out;
  for (auto& e : entries) out.push_back(e["name"]);
  return out;
}

TEST_F(Browse, RootListingShowsRootsThenTheInbox) {
  auto w = call(files::handleFilesList, req("GET", "/api/files/list"));
  ASSERT_EQ(w.code(), 200);
  auto b = body(w);
  EXPECT_EQ(b["path"], "");
  EXPECT_FALSE(b.contains("truncated"));
  ASSERT_EQ(b["entries"].size(), 1u);  // the root (uploads lie inside it); no inbox yet
  EXPECT_EQ(b["entries"][0]["path"], root);
  EXPECT_EQ(b["entries"][0]["root"], true);
  // The inbox is listed only once its folder exists, which is why the first listing had a single
  // entry.
  std::filesystem::create_directories(home + "/Downloads/Tarvik");
  // The query decodes to one space, and a blank path is treated like a missing one.
  b = body(call(files::handleFilesList, req("GET", "/api/files/list?path=%20")));
  ASSERT_EQ(b["entries"].size(), 2u);
  // The shown name is a label and differs from the last part of the path, so clients must navigate
  // by path.
  EXPECT_EQ(b["entries"][1]["name"], "Tarvik Inbox");
  EXPECT_EQ(b["entries"][1]["path"], home + "/Downloads/Tarvik");
}

TEST_F(Browse, ListingSortsFoldersFirstAndCutsAt500) {
  writeFile(root + "/b.txt", "bb");
  writeFile(root + "/a.txt", "a");
  std::filesystem::create_directories(root + "/Zed");
  std::filesystem::create_directories(root + "/A");
  ::symlink("/nowhere", (root + "/zlink").c_str());
  auto b = body(call(files::handleFilesList, req("GET", "/api/files/list?path=" + q(root))));
  // Folders come first, then the rest, each group in byte order, where capitals precede small
  // letters. The link points nowhere and is still listed, so a failed lookup of its target must
  // not drop it.
  EXPECT_EQ(names(b["entries"]), (std::vector<std::string>{"A", "Zed", "a.txt", "b.txt", "zlink"}));
  EXPECT_EQ(b["truncated"], false);
  EXPECT_EQ(b["entries"][3]["size"], 2);
  EXPECT_EQ(b["entries"][0]["size"], 0);
  EXPECT_EQ(b["entries"][4]["dir"], false);  // a link is listed as itself

  // Exactly 500 files fill the list without anything being cut, so the flag must stay false there
  // and turn true only for 600.
  for (int n : {500, 600}) {
    std::string d = root + "/many" + std::to_string(n);
    std::filesystem::create_directories(d);
    // Numbering from 1000 keeps all names the same length, so byte order equals numeric order and
    // index 499 is 1000 + 499, or f1499.
    for (int i = 0; i < n; ++i) writeFile(d + "/f" + std::to_string(1000 + i), "");
    auto m = body(call(files::handleFilesList, req("GET", "/api/files/list?path=" + q(d))));
    EXPECT_EQ(m["entries"].size(), 500u);
    EXPECT_EQ(m["truncated"], n > 500);
    EXPECT_EQ(m["entries"][499]["name"], "f1499");  // the first 500 by byte order
  }
  auto f = call(files::handleFilesList, req("GET", "/api/files/list?path=" + q(root + "/a.txt")));
  EXPECT_EQ(f.code(), 400);
  EXPECT_EQ(f.body(), "not a directory\n");
}

TEST_F(Browse, Stat) {
  writeFile(root + "/f.txt", "12345");
  auto b = body(call(files::handleFilesStat, req("GET", "/api/files/stat?path=" + q(root + "/f.txt"))));
  EXPECT_EQ(b["exists"], true);
  EXPECT_EQ(b["size"], 5);
  EXPECT_EQ(b["dir"], false);
  // A missing file in an existing allowed folder is a normal answer, with the path echoed back.
  b = body(call(files::handleFilesStat, req("GET", "/api/files/stat?path=" + q(root + "/none.txt"))));
  EXPECT_EQ(b["exists"], false);
  EXPECT_EQ(b["path"], root + "/none.txt");
  auto w = call(files::handleFilesStat, req("GET", "/api/files/stat?path=" + q(root + "/nodir/none.txt")));
  // When the parent folder is missing too, the path cannot be placed under a root and is refused
  // as not allowed, not reported as absent.
  EXPECT_EQ(w.code(), 403);
  EXPECT_EQ(w.body(), "path not allowed\n");
}

TEST_F(Browse, Mkdir) {
  auto mk = [&](const std::string& parent, const std::string& name) {
    return call(files::handleFilesMkdir,
                req("POST", "/api/files/mkdir", util::jsonEncode(json{{"parent", parent}, {"name", name}})));
  };
  // CON is a reserved device name on Windows, and a colon is not allowed in names there either.
  // Both are refused whatever system the server runs on.
  auto w = mk(root, "CON");
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(w.body(), "invalid folder name\n");
  EXPECT_EQ(mk(root, "a:b").code(), 400);
  w = mk(root, "work");
  ASSERT_EQ(w.code(), 200);
  EXPECT_EQ(body(w)["path"], root + "/work");
  EXPECT_TRUE(std::filesystem::is_directory(root + "/work"));
  // Creating the same folder again is a conflict and not a silent success, so a caller can tell
  // whether it made the folder.
  w = mk(root, "work");
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(w.body(), "folder already exists\n");
  EXPECT_EQ(mk(outside, "x").code(), 403);
  EXPECT_EQ(call(files::handleFilesMkdir, req("POST", "/api/files/mkdir", "{bad")).body(), "bad json\n");
  EXPECT_EQ(call(files::handleFilesMkdir, req("GET", "/api/files/mkdir")).code(), 405);
}

TEST_F(Browse, ManifestLimitsAndRelativePaths) {
  auto manifest = [&](const std::string& dir) {
    return call(files::handleFilesManifest, req("GET", "/api/files/manifest?path=" + q(dir)));
  };
  std::string d = root + "/set";
  // At one byte each, 250 files meet the count limit exactly and make both totals 250.
  for (int i = 0; i < 250; ++i) writeFile(d + "/f" + std::to_string(i), "x");
  auto w = manifest(d);
  ASSERT_EQ(w.code(), 200);
  EXPECT_EQ(body(w)["count"], 250);
  EXPECT_EQ(body(w)["bytes"], 250);
  // The file that goes over the limit lies in a subfolder, so the count has to cover the whole
  // tree and not just the top level.
  writeFile(d + "/sub/f250", "x");
  w = manifest(d);
  EXPECT_EQ(w.code(), 413);
  // This refusal carries JSON with the limits, unlike the plain text errors elsewhere, so a client
  // can show what was allowed.
  EXPECT_EQ(w.headers().get("Content-Type"), "application/json");
  auto b = body(w);
  EXPECT_EQ(b["error"], "folder exceeds file-count limit");
  EXPECT_EQ(b["max_files"], 250);
  EXPECT_EQ(b["max_bytes"], 2147483648LL);

  std::string t = root + "/tree";
  writeFile(t + "/sub/dir/file.txt", "abc");
  writeFile(t + "/b.txt", "b");
  ::symlink((outside).c_str(), (t + "/out-dir").c_str());
  writeFile(outside + "/o.txt", "o");
  ::symlink((outside + "/o.txt").c_str(), (t + "/out-file").c_str());
  // The tree now also holds a link to a folder and one to a file, both leading outside the root.
  // Following either would expose content from there.
  b = body(manifest(t));
  ASSERT_EQ(b["files"].size(), 2u);  // the links are skipped
  EXPECT_EQ(b["files"][0]["rel"], "b.txt");
  EXPECT_EQ(b["files"][1]["rel"], "sub/dir/file.txt");
  EXPECT_EQ(b["files"][1]["name"], "file.txt");
  EXPECT_EQ(b["files"][1]["path"], t + "/sub/dir/file.txt");

  set("QUORVEL_BETA_FILES_MAX_FILE", "2");
  w = manifest(t);
  // The tree holds 3 + 1 = 4 bytes against a limit of 2, and its two files are far below the count
  // limit, so only the size can be the cause.
  EXPECT_EQ(w.code(), 413);
  EXPECT_EQ(body(w)["error"], "folder exceeds byte limit");
  EXPECT_EQ(manifest("").body(), "folder path required\n");
  EXPECT_EQ(manifest(t + "/b.txt").code(), 400);
}

}  // namespace
