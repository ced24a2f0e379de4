#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "net/recorder.hpp"
#include "net/server.hpp"
#include "net_test_util.hpp"

namespace {

// One answer's head (lower-cased) and the rest that arrived after it.
struct SharedAnswer {
  std::string head, rest;
};

SharedAnswer readSharedAnswer(int fd, size_t bodyBytes) {
  std::string got = nettest::readUntil(fd, [&](const std::string& s) {
    const size_t end = s.find("\r\n\r\n");
    return end != std::string::npos && s.size() >= end + 4 + bodyBytes;
  });
  const size_t end = got.find("\r\n\r\n");
  if (end == std::string::npos) return {got, ""};
  std::string head = got.substr(0, end);
  for (char& c : head) c = (char)std::tolower((unsigned char)c);
  return {head, got.substr(end + 4)};
}

// A body shared by every answer goes out whole, framed by its length (a
// body this large used to be streamed in chunks), on a connection that
// then serves the next request; a HEAD answer gets the length alone; the
// handler cannot add to the body afterwards.
TEST(SharedBody, GoesOutWholeFramedByItsLength) {
  std::string text(300 * 1024, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + (i * 7) % 26);
  const auto body = std::make_shared<const std::string>(text);
  bool appended = true;
  auto srv = net::Server::start("127.0.0.1:0", [&](net::ResponseWriter& w, net::Request&) {
    w.header().set("Content-Type", "text/plain");
    EXPECT_TRUE(w.writeShared(body));
    appended = w.write("more");
  });
  ASSERT_TRUE(srv.has_value()) << srv.error();
  int fd = nettest::dialTCP((*srv)->addr());
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(nettest::sendAll(fd, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
    SharedAnswer a = readSharedAnswer(fd, text.size());
    EXPECT_NE(a.head.find("content-length: " + std::to_string(text.size())), std::string::npos) << a.head;
    EXPECT_EQ(a.head.find("chunked"), std::string::npos) << a.head;
    EXPECT_EQ(a.rest, text) << "request " << i;
    EXPECT_FALSE(appended);
  }
  ASSERT_TRUE(nettest::sendAll(fd, "HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  SharedAnswer h = readSharedAnswer(fd, 0);
  EXPECT_NE(h.head.find("content-length: " + std::to_string(text.size())), std::string::npos) << h.head;
  ASSERT_TRUE(nettest::sendAll(fd, "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  bool closed = false;
  std::string last = nettest::readUntil(
      fd, [](const std::string&) { return false; }, std::chrono::seconds(10), &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(h.rest.empty() && last.starts_with("HTTP/1.1 200")) << "no body after the HEAD answer";
  EXPECT_EQ(last.substr(last.size() - std::min(last.size(), text.size())), text);
  ::close(fd);
}

// A writer that cannot hold the body (a test recorder) writes a copy with
// the same framing.
TEST(SharedBody, OtherWritersWriteACopy) {
  net::ResponseRecorder w;
  EXPECT_TRUE(w.writeShared(std::make_shared<const std::string>("hello")));
  EXPECT_EQ(w.body(), "hello");
  EXPECT_EQ(w.header().get("Content-Length"), "5");
}

}  // namespace
