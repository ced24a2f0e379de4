// Downloads by token and by grant, and the grant routes.
#include "files/grants.hpp"
#include "files/handlers.hpp"
#include "files/self_urls.hpp"
#include "files_fixture.hpp"

using namespace files_test;

namespace {

// Grants and the LAN endpoint are held outside the fixture object and would carry over from one
// test to the next. Setup therefore clears both, and teardown clears the endpoint again so that no
// callback outlives its test.
class Download : public FilesFixture {
 protected:
  void SetUp() override {
    // The base setup has to run first, because the file written below needs its root folder.
    FilesFixture::SetUp();
    files::resetFileGrantsForTest();
    files::setLanEndpoint(nullptr);
    content.resize(1000);
    // The repeating alphabet makes a range that starts at a slightly wrong offset differ from the
    // expected text, which a constant fill would hide.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    writeFile(root + "/data.bin", content);
  }
  void TearDown() override {
    files::setLanEndpoint(nullptr);
    FilesFixture::TearDown();
  }
  // Uses EXPECT because the fatal ASSERT form cannot be used in a function that returns a value.
  // After a failure the body is still read.
  std::string grantFor(const std::string& path) {
    auto w = call(files::handleFilesGrant, req("POST", "/api/files/grant", util::jsonEncode(json{{"path", path}})));
    EXPECT_EQ(w.code(), 200) << w.body();
    return body(w)["grant"];
  }
  std::string content;
};

TEST_F(Download, RangesAndHeaders) {
  auto r = req("GET", "/api/files/get?path=" + q(root + "/data.bin"));
  r.headers.set("Range", "bytes=100-");
  auto w = call(files::handleFilesGet, r);
  EXPECT_EQ(w.code(), 206);
  // The open range runs to the end of the file, so 1000 - 100 = 900 bytes are returned.
  EXPECT_EQ(w.body(), content.substr(100));
  EXPECT_TRUE(w.headers().get("Content-Disposition").starts_with("attachment; filename=\""));
  EXPECT_TRUE(w.headers().get("X-Tarvik-Name").ends_with("-data.bin"));
  // The last byte has offset 999, so a range starting at 1000 selects nothing and is refused.
  r.headers.set("Range", "bytes=1000-");
  EXPECT_EQ(call(files::handleFilesGet, r).code(), 416);
  auto full = call(files::handleFilesGet, req("GET", "/api/files/get?path=" + q(root + "/data.bin")));
  EXPECT_EQ(full.code(), 200);
  EXPECT_EQ(full.body(), content);
  EXPECT_EQ(call(files::handleFilesGet, req("GET", "/api/files/get?path=" + q(root + "/gone"))).body(),
            "file not found\n");
  EXPECT_EQ(call(files::handleFilesGet, req("GET", "/api/files/get?path=" + q(root))).body(), "not a regular file\n");
  // The last argument replaces the default token with a wrong one, and no grant is given to stand
  // in for it.
  EXPECT_EQ(call(files::handleFilesGet, req("GET", "/api/files/get?path=" + q(root + "/data.bin"), "", "bad")).code(),
            401);
}

TEST_F(Download, AGrantServes64RequestsForItsOwnPath) {
  std::string g = grantFor(root + "/data.bin");
  ASSERT_TRUE(g.starts_with("fg_"));
  EXPECT_EQ(g.size(), 35u);
  // The token is left empty, so the grant alone decides whether the request passes.
  auto get = [&](const std::string& path) {
    return call(files::handleFilesGet, req("GET", "/api/files/get?path=" + q(path) + "&grant=" + g, "", ""));
  };
  // Another path is refused and costs nothing; spelling variants that clean
  // to the same path are the same path.
  EXPECT_EQ(get(root + "/other").code(), 401);
  EXPECT_EQ(get(root + "/./data.bin").code(), 200);
  // The call with the dotted path was the first use, so these 63 bring the total to 64 and the
  // next request is refused.
  for (int i = 1; i < 64; ++i) ASSERT_EQ(get(root + "/data.bin").code(), 200) << i;
  auto w = get(root + "/data.bin");
  EXPECT_EQ(w.code(), 401);
  EXPECT_EQ(w.body(), "grant invalid or expired\n");
}

TEST_F(Download, GrantExpiryAndDeletedFiles) {
  // Times are passed in, so expiry is tested without waiting. Exactly ten minutes is still valid,
  // and one second more is not.
  auto t0 = files::GrantClock::now();
  auto g = files::newFileGrant(root + "/data.bin", t0);
  EXPECT_TRUE(files::useFileGrant(g.token, root + "/data.bin", t0 + std::chrono::minutes(10)));
  EXPECT_FALSE(files::useFileGrant(g.token, root + "/data.bin", t0 + std::chrono::seconds(601)));
  EXPECT_FALSE(files::useFileGrant(g.token, root + "/data.bin", t0));  // removed when found dead

  std::string live = grantFor(root + "/data.bin");
  std::filesystem::remove(root + "/data.bin");
  auto w = call(files::handleFilesGet,
                req("GET", "/api/files/get?path=" + q(root + "/data.bin") + "&grant=" + live, "", ""));
  // The grant itself still holds, so the answer is that the file is missing and not that access is
  // refused.
  EXPECT_EQ(w.code(), 404);
}

TEST_F(Download, GrantSelections) {
  writeFile(root + "/b.txt", "bb");
  auto grants = [&](const json& paths) {
    return call(files::handleFilesGrants, req("POST", "/api/files/grants", util::jsonEncode(json{{"paths", paths}})));
  };
  auto w = grants(json::array({root + "/data.bin", root + "/b.txt"}));
  ASSERT_EQ(w.code(), 200);
  auto b = body(w);
  EXPECT_EQ(b["count"], 2);
  // The sum is 1000 + 2 bytes, and the grants keep the order of the request.
  EXPECT_EQ(b["bytes"], 1002);
  EXPECT_EQ(b["grants"][1]["path"], root + "/b.txt");
  EXPECT_TRUE(b["mesh_urls"].is_null());

  json many = json::array();
  // All 251 paths are the same, yet the count error is expected, so the count must be checked
  // before duplicates.
  for (int i = 0; i < 251; ++i) many.push_back(root + "/b.txt");
  EXPECT_EQ(grants(many).body(), "invalid file count\n");
  EXPECT_EQ(grants(json::array()).code(), 413);
  // The two spellings name one file. Paths have to be cleaned before they are compared, or the
  // duplicate would go unnoticed.
  w = grants(json::array({root + "/b.txt", root + "/./b.txt"}));
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(w.body(), "duplicate path\n");
  EXPECT_EQ(grants(json::array({root})).body(), "not a regular file\n");
  set("QUORVEL_BETA_FILES_MAX_FILE", "500");
  EXPECT_EQ(grants(json::array({root + "/data.bin"})).body(), "selection exceeds byte limit\n");
}

TEST_F(Download, SelfURLsMeshFirstThenLAN) {
  std::string state = base + "/state/tarvik";
  std::string g = grantFor(root + "/data.bin");
  // Asks for a new grant on each call, so the result reflects the address file and the endpoint as
  // they are at that moment.
  auto urls = [&] {
    auto w = call(files::handleFilesGrant,
                  req("POST", "/api/files/grant", util::jsonEncode(json{{"path", root + "/data.bin"}})));
    return body(w)["mesh_urls"];
  };
  // The text in brackets is not an address, so it must count as no mesh address instead of ending
  // up in a URL.
  writeFile(state + "/mesh_ip.txt", "(none)\n");
  EXPECT_TRUE(urls().is_null());
  files::setLanEndpoint([] { return files::LanEndpoint{"192.168.1.20", "7780"}; });
  EXPECT_EQ(urls(), json::array({"https://192.168.1.20:7780"}));
  // The leading space and the line break must be trimmed. The mesh URL then comes first, with
  // plain http and its own port, while the LAN entry keeps https and the port its callback
  // returned.
  writeFile(state + "/mesh_ip.txt", " 100.64.0.7\n");
  EXPECT_EQ(urls(), json::array({"http://100.64.0.7:7777", "https://192.168.1.20:7780"}));
}

}  // namespace
