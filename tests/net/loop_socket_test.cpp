#include "net/loop_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace {

using net::detail::LoopSocket;
namespace asio = boost::asio;

// A loop socket on `loop` over one end of a socket pair; the other end is
// `peer`.
struct Pair {
  explicit Pair(asio::io_context& loop) : sock(loop) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    boost::system::error_code ec;
    sock.assign(net::detail::tcp::v4(), fds[0], ec);
    EXPECT_FALSE(ec);
    peer = fds[1];
  }
  ~Pair() { ::close(peer); }
  LoopSocket sock;
  int peer = -1;
};

// A read's handler runs on the loop itself only when it belongs to the
// loop: one bound to another context's executor (of the same type) runs
// there, and a handler the caller passed by name is copied, not taken.
TEST(LoopSocket, AReadsHandlerRunsWhereItBelongsAndANamedOneIsLeftWhole) {
  asio::io_context loop(1), other(1);
  Pair p(loop);
  char buf[8];
  std::atomic<bool> ranOnLoop{false}, ranOnOther{false};
  p.sock.async_read_some(asio::buffer(buf), asio::bind_executor(other, [&](boost::system::error_code ec, size_t n) {
                           EXPECT_FALSE(ec);
                           EXPECT_EQ(n, 1u);
                           ranOnLoop = loop.get_executor().running_in_this_thread();
                           ranOnOther = other.get_executor().running_in_this_thread();
                         }));
  ASSERT_EQ(::write(p.peer, "a", 1), 1);
  std::thread t([&] { loop.run_for(std::chrono::seconds(10)); });
  // The pending read keeps work counted on `other` until its handler ran.
  EXPECT_EQ(other.run_one_for(std::chrono::seconds(10)), 1u);
  t.join();
  EXPECT_TRUE(ranOnOther);
  EXPECT_FALSE(ranOnLoop);

  // A named handler (an lvalue) is still the caller's after the call.
  auto held = std::make_shared<int>(7);
  std::atomic<int> seen{0};
  auto named = [held, &seen](boost::system::error_code, size_t) { seen = *held; };
  loop.restart();
  p.sock.async_read_some(asio::buffer(buf), named);
  ASSERT_EQ(::write(p.peer, "b", 1), 1);
  loop.run_for(std::chrono::seconds(10));
  EXPECT_EQ(seen.load(), 7);
  EXPECT_EQ(held.use_count(), 2);  // `named` still holds its copy
}

// A read into one buffer and one into several both take what is there, in
// order, and stop short of more than the socket holds.
TEST(LoopSocket, AReadFillsItsBuffersInOrder) {
  asio::io_context loop(1);
  Pair p(loop);
  ASSERT_EQ(::write(p.peer, "abcdefg", 7), 7);
  char one[4], a[2], b[8];
  size_t got = 0;
  p.sock.async_read_some(asio::buffer(one), [&](boost::system::error_code ec, size_t n) {
    EXPECT_FALSE(ec);
    got = n;
  });
  loop.run_for(std::chrono::seconds(10));
  ASSERT_EQ(got, 4u);
  EXPECT_EQ(std::string(one, 4), "abcd");

  std::array<asio::mutable_buffer, 2> two{asio::buffer(a), asio::buffer(b)};
  loop.restart();
  p.sock.async_read_some(two, [&](boost::system::error_code ec, size_t n) {
    EXPECT_FALSE(ec);
    got = n;
  });
  loop.run_for(std::chrono::seconds(10));
  ASSERT_EQ(got, 3u);
  EXPECT_EQ(std::string(a, 2) + b[0], "efg");
}

}  // namespace
