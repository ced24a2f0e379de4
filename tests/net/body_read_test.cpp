// A large request body is handed to the handler in large pieces: a body
// read 512 bytes per system call made uploads crawl.
#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "net/server.hpp"

namespace {

TEST(BodyRead, LargeBodiesArriveInLargePieces) {
  size_t reads = 0, total = 0;
  auto srv = net::Server::start("127.0.0.1:0", [&](net::ResponseWriter& w, net::Request& r) {
    std::string buf;
    for (;;) {
      buf.clear();
      auto n = r.body->read(buf, 65536);
      if (!n || *n == 0) break;
      ++reads;
      total += *n;
    }
    w.write("ok");
  });
  ASSERT_TRUE(srv) << srv.error();
  const size_t size = 8u << 20;
  auto res = net::httpPost("http://" + (*srv)->addr() + "/", "application/octet-stream", std::string(size, 'x'));
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->body, "ok");
  EXPECT_EQ(total, size);
  // 512-byte reads would take 16384 calls; 64 KiB pieces need about 128.
  EXPECT_LT(reads, size / 8192);
  (*srv)->stop();
}

}  // namespace
