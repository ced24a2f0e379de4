#pragma once
// Internal to src/net: a read on a pool loop that needs no re-arming of the
// descriptor in epoll.
//
// A wait for readiness (async_wait) re-arms the descriptor in epoll with a
// system call each time; this read is queued on the reactor as Asio's own
// reads are, so it costs none. A short read does not count as having
// emptied the descriptor: the writer's hang-up (a pty whose program let go
// of the terminal, a peer's FIN) can come in the same readiness as the last
// bytes, and a read queued for the next readiness would then wait for one
// that never comes. So, as with Asio's own reads, only a read that found
// the end says the descriptor is spent, and the next read is tried at once.
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <memory>
#include <utility>

namespace net::detail {

// Up to 16 buffers of a read, as the system takes them.
struct LeanBuffers {
  std::array<iovec, 16> iov{};
  size_t count = 0;
  size_t total = 0;

  template <class Buffers>
  static LeanBuffers of(const Buffers& b) {
    LeanBuffers out;
    for (auto it = boost::asio::buffer_sequence_begin(b);
         it != boost::asio::buffer_sequence_end(b) && out.count < out.iov.size(); ++it) {
      boost::asio::mutable_buffer mb(*it);
      if (mb.size() == 0) continue;
      out.iov[out.count].iov_base = mb.data();
      out.iov[out.count].iov_len = mb.size();
      out.total += mb.size();
      ++out.count;
    }
    return out;
  }
};

template <class Handler>
class LeanReadOp : public boost::asio::detail::reactor_op {
 public:
  // `socket`: received with recvmsg (never raising SIGPIPE); else readv.
  LeanReadOp(int fd, bool socket, const LeanBuffers& bufs, Handler h)
      : reactor_op(boost::system::error_code(), &LeanReadOp::perform, &LeanReadOp::complete),
        fd_(fd),
        socket_(socket),
        bufs_(bufs),
        handler_(std::move(h)) {}

 private:
  static status perform(reactor_op* base) {
    auto* o = static_cast<LeanReadOp*>(base);
    if (o->bufs_.total == 0) return done;
    ssize_t r;
    do {
      if (o->socket_) {
        msghdr msg{};
        msg.msg_iov = o->bufs_.iov.data();
        msg.msg_iovlen = o->bufs_.count;
        r = ::recvmsg(o->fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      } else {
        r = ::readv(o->fd_, o->bufs_.iov.data(), int(o->bufs_.count));
      }
    } while (r < 0 && errno == EINTR);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return not_done;
    if (r < 0) {
      o->ec_ = boost::system::error_code(errno, boost::system::system_category());
      return done;
    }
    if (r == 0) {
      o->ec_ = boost::asio::error::eof;
      return done;
    }
    o->bytes_transferred_ = size_t(r);
    return done;
  }

  // `owner` is null when the loop is being destroyed with the read queued.
  static void complete(void* owner, boost::asio::detail::operation* base, const boost::system::error_code&, size_t) {
    std::unique_ptr<LeanReadOp> o(static_cast<LeanReadOp*>(base));
    if (!owner) return;
    Handler h(std::move(o->handler_));
    const boost::system::error_code ec = o->ec_;
    const size_t n = o->bytes_transferred_;
    o.reset();
    std::move(h)(ec, n);
  }

  int fd_;
  bool socket_;
  LeanBuffers bufs_;
  Handler handler_;
};

// Starts a read of the descriptor `fd` registered with the reactor of
// `ctx` under `data` (an Asio socket's). `h(ec, n)` runs on the loop.
template <class Handler>
void startLeanRead(boost::asio::execution_context& ctx, int fd, boost::asio::detail::reactor::per_descriptor_data& data,
                   bool socket, const LeanBuffers& bufs, Handler h) {
  auto& reactor = boost::asio::use_service<boost::asio::detail::reactor>(ctx);
  auto* op = new LeanReadOp<Handler>(fd, socket, bufs, std::move(h));
  reactor.start_op(boost::asio::detail::reactor::read_op, fd, data, op, false, true);
}

}  // namespace net::detail
