/*
 * Writes through one end of a Unix socket pair and reads the other end on a second thread, to
 * check byte order. A frame too big for the socket leaves a kept rest; sending that rest and a
 * later asynchronous write are both started before the loop runs. What arrives must be the frame,
 * then the later text.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "net/loop_ws_impl.hpp"

namespace {

using net::detail::EagerWriteSocket;
using net::detail::LoopSocket;
namespace asio = boost::asio;

// Bytes a synchronous write kept (the socket took only part of them) go
// out before a write started while they are on their way, such as the pong
// Beast writes meanwhile, however many writes the socket needs for them.
TEST(EagerWriteSocket, AWriteStartedWhileKeptBytesGoOutFollowsThem) {
  asio::io_context loop(1);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const int small = 4096;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  LoopSocket sock(loop);
  boost::system::error_code ec;
  sock.assign(net::detail::tcp::v4(), fds[0], ec);
  ASSERT_FALSE(ec);
  EagerWriteSocket eager(std::move(sock));

  std::string frame(256 * 1024, '\0');
  // Each letter fills 7 bytes and the pattern repeats every 182: byte 7 is 'b', byte 181 is 'z'.
  // Lost or reordered bytes therefore show up in the final comparison.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = char('a' + (i / 7) % 26);
  eager.keep(true);
  ASSERT_EQ(asio::write(eager, asio::buffer(frame), ec), frame.size());
  eager.keep(false);
  ASSERT_FALSE(ec);
  ASSERT_GT(eager.kept(), 0u);
  ASSERT_LT(eager.kept(), frame.size());

  bool keptDone = false, laterDone = false;
  eager.sendKept([&](boost::system::error_code e, size_t) {
    EXPECT_FALSE(e);
    keptDone = true;
  });
  const std::string later = "LATER";
  asio::async_write(eager, asio::buffer(later), [&](boost::system::error_code e, size_t n) {
    EXPECT_FALSE(e);
    EXPECT_EQ(n, later.size());
    laterDone = true;
  });

  std::string got;
  std::thread reader([&] {
    char buf[1024];
    while (got.size() < frame.size() + later.size()) {
      pollfd p{fds[1], POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      const ssize_t n = ::read(fds[1], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
  });
  // run_one_for returns 0 after ten seconds without a handler, so a stuck write fails the checks
  // below instead of hanging the test.
  while (!(keptDone && laterDone) && loop.run_one_for(std::chrono::seconds(10)) > 0) {}
  reader.join();
  ::close(fds[1]);
  EXPECT_TRUE(keptDone);
  EXPECT_TRUE(laterDone);
  ASSERT_EQ(got.size(), frame.size() + later.size());
  EXPECT_TRUE(got == frame + later) << "the later write's bytes came among the kept ones";
}

}  // namespace
