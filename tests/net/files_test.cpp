/*
 * Exercises form parsing, gzip streaming and file serving with requests built in memory and
 * responses caught by a recorder, so no test here starts a server. The multipart tests share one
 * form body and vary the content type and the limits. The file server test writes a real file,
 * since ranges and dates are answered from its size and modification time.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "net/file_server.hpp"
#include "net/gzip.hpp"
#include "net/http_date.hpp"
#include "net/multipart.hpp"
#include "net/recorder.hpp"

namespace {

// Owns a fresh directory under /tmp and removes it with its contents when it goes out of scope. A
// copy would remove the same directory too, so keep to one object per directory.
struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/netfilesXXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
  // The temporary stream closes at the end of its statement, so the data is in the file before the
  // path is returned.
  std::string write(const std::string& name, const std::string& data) {
    std::string p = path + "/" + name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
};

net::Request multipartRequest(const std::string& body, const std::string& ctype) {
  auto r = net::makeRequest("POST", "/api/upload", body);
  r.headers.set("Content-Type", ctype);
  return r;
}

// The text before the first delimiter has to be skipped, and the file name carries escaped quotes.
// The line "--Xy not a boundary" starts like the delimiter but lacks the "z", so it must stay in
// the file's data. The line break before a delimiter belongs to the delimiter, which is why the
// data is expected to end at "line3".
const std::string kForm =
    "preamble\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
    "hello\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"My \\\"Report\\\" (1).pdf\"\r\n"
    "Content-Type: application/pdf\r\n\r\n"
    "line1\r\n--Xy not a boundary\r\nline3\r\n"
    "--XyZ--\r\n";

}  // namespace

TEST(Multipart, ParsesValuesAndFiles) {
  auto r = multipartRequest(kForm, "multipart/form-data; boundary=XyZ");
  auto f = net::parseMultipartForm(r, 1 << 20, 1 << 20);
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->value("note"), "hello");
  auto* file = f->file("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->fileName, "My \"Report\" (1).pdf");
  EXPECT_EQ(file->contentType, "application/pdf");
  EXPECT_EQ(file->data, "line1\r\n--Xy not a boundary\r\nline3");
  EXPECT_EQ(file->size, file->data.size());
  EXPECT_TRUE(file->tempPath.empty());
}

TEST(Multipart, LargeFilePartsSpillToATemporaryFileThatIsRemoved) {
  std::string big(100000, 'q');
  std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.bin\"\r\n\r\n" + big + "\r\n--b--\r\n";
  // Declared outside the block so that the path outlives the form that owns the file.
  std::string spool;
  {
    auto r = multipartRequest(body, "multipart/form-data; boundary=\"b\"");
    // The body of just over 100000 bytes fits the total limit of 1048576 but exceeds the 1000
    // bytes allowed in memory, so the part has to go to disk.
    auto f = net::parseMultipartForm(r, 1 << 20, 1000);
    ASSERT_TRUE(f.has_value()) << f.error();
    auto* file = f->file("file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->size, big.size());
    ASSERT_FALSE(file->tempPath.empty());
    spool = file->tempPath;
    char tmpl[] = "/tmp/netcopyXXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_TRUE(file->copyTo(fd).has_value());
    ::close(fd);
    std::ifstream in(tmpl, std::ios::binary);
    std::string copied((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(copied, big);
    ::unlink(tmpl);
  }
  // The form was destroyed at the end of the block, and its temporary file must be gone with it.
  EXPECT_NE(::access(spool.c_str(), F_OK), 0);
}

// Only the third case lowers the total limit: the form is longer than 50 bytes, so the size error
// is expected although the boundary is right. A part that is never closed and a body without any
// delimiter both end in the same EOF error.
TEST(Multipart, Errors) {
  struct Case {
    std::string body, ctype;
    size_t cap;
    std::string err;
  } cases[] = {
      {kForm, "application/json", 1 << 20, "request Content-Type isn't multipart/form-data"},
      {kForm, "multipart/form-data", 1 << 20, "no multipart boundary param in Content-Type"},
      {kForm, "multipart/form-data; boundary=XyZ", 50, "http: request body too large"},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunterminated", "multipart/form-data; boundary=XyZ",
       1 << 20, "multipart: NextPart: EOF"},
      {"no boundary at all", "multipart/form-data; boundary=XyZ", 1 << 20, "multipart: NextPart: EOF"},
  };
  for (auto& c : cases) {
    auto r = multipartRequest(c.body, c.ctype);
    auto f = net::parseMultipartForm(r, c.cap, 1 << 20);
    ASSERT_FALSE(f.has_value()) << c.ctype;
    EXPECT_EQ(f.error(), c.err);
  }
}

TEST(Gzip, StreamsAndRoundTrips) {
  std::string out;
  net::GzipCompressor gz([&](std::string_view b) {
    out.append(b);
    return true;
  });
  ASSERT_TRUE(gz.write("hello "));
  ASSERT_TRUE(gz.flush());
  size_t afterFlush = out.size();
  EXPECT_GT(afterFlush, 10u);  // header and the flushed block are out already
  // Written after the flush, so the round trip also shows that flushing does not end the stream.
  ASSERT_TRUE(gz.write(std::string(10000, 'w')));
  ASSERT_TRUE(gz.close());
  // Closing a second time must succeed as well.
  EXPECT_TRUE(gz.close());
  std::string plain;
  ASSERT_TRUE(net::gzipDecompress(out, plain));
  EXPECT_EQ(plain, "hello " + std::string(10000, 'w'));
  EXPECT_EQ(out.substr(0, 2), "\x1f\x8b");
  std::string bad;
  EXPECT_FALSE(net::gzipDecompress("not gzip", bad));
}

TEST(FileServer, RangesConditionalsAndTypes) {
  TempDir d;
  std::string p = d.write("app.js", "0123456789");
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Taken from the file itself, so the If-Modified-Since case matches exactly and gets 304.
  std::string lm = net::httpDate(st.st_mtime);

  // Both ends of a range are inclusive, counted from 0 in a file of 10 bytes: "2-4" gives three
  // bytes, "-3" starts at 10 - 3 = 7, and "8-" runs to 9. A start of 20 lies past the end, hence
  // 416 with only the size in Content-Range. An If-Range date that does not match the file drops
  // the range and yields the whole file.
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {"GET", {}, 200, "0123456789", ""},
      {"GET", {{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {"GET", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {"GET", {{"Range", "bytes=8-"}}, 206, "89", "bytes 8-9/10"},
      {"GET", {{"Range", "bytes=20-30"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"GET", {{"Range", "items=0-1"}}, 200, "0123456789", ""},  // a unit not ours: ignored
      {"GET", {{"Range", "Bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {"GET", {{"Range", "bytes=2-4"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200, "0123456789", ""},
      {"GET", {{"If-Modified-Since", lm}}, 304, "", ""},
      {"GET", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200, "0123456789", ""},
      {"HEAD", {}, 200, "", ""},
  };
  for (auto& c : cases) {
    net::ResponseRecorder w;
    auto r = net::makeRequest(c.method, "/app.js");
    for (auto& [k, v] : c.headers) r.headers.set(k, v);
    net::serveFile(w, r, p);
    EXPECT_EQ(w.code(), c.status) << c.method << " " << testing::PrintToString(c.headers);
    EXPECT_EQ(w.body(), c.body) << testing::PrintToString(c.headers);
    EXPECT_EQ(w.headers().get("Content-Range"), c.contentRange);
    // HEAD passes through here too: its body is empty, yet Content-Length must still be 10.
    if (c.status == 200) {
      EXPECT_EQ(w.headers().get("Content-Type"), "text/javascript; charset=utf-8");
      EXPECT_EQ(w.headers().get("Last-Modified"), lm);
      EXPECT_EQ(w.headers().get("Content-Length"), "10");
    }
  }

  net::ResponseRecorder multi;
  auto r = net::makeRequest("GET", "/app.js");
  r.headers.set("Range", "bytes=0-1,5-6");
  net::serveFile(multi, r, p);
  EXPECT_EQ(multi.code(), 206);
  EXPECT_TRUE(multi.headers().get("Content-Type").starts_with("multipart/byteranges; boundary="));
  // Each part repeats its own range and the file's type, then a blank line and the bytes, here
  // "01".
  EXPECT_NE(multi.body().find("Content-Range: bytes 0-1/10\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n01"),
            std::string::npos);
  EXPECT_NE(multi.body().find("Content-Range: bytes 5-6/10"), std::string::npos);
  // The length has to count the delimiters and part headers, not just the four bytes of file data.
  EXPECT_EQ(std::to_string(multi.body().size()), multi.headers().get("Content-Length"));

  net::ResponseRecorder missing;
  auto rm = net::makeRequest("GET", "/nope");
  net::serveFile(missing, rm, d.path + "/nope.js");
  EXPECT_EQ(missing.code(), 404);
  EXPECT_EQ(missing.body(), "404 page not found\n");
  // A directory that exists is answered like a missing file, not with a listing.
  net::ResponseRecorder dir;
  net::serveFile(dir, rm, d.path);
  EXPECT_EQ(dir.code(), 404);
}
