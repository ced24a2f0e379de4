#pragma once
// Internal to src/net: the socket of an accepted plain connection on a pool
// loop, and its read.
//
// Asio's reactor tries a read at once when it is started, and queues it
// for the loop's next look at its descriptors only when that try finds
// nothing; it skips the try while the descriptor's last read said it
// emptied the socket and no readiness was seen since. Asio's own read says
// so only at the peer's end, so after every message the next read costs a
// system call that finds nothing: on a keystroke's path, after the
// keystroke's write to its console and before the loop sleeps, while the
// console's echo waits for this CPU. The read below is Asio's, built on its
// reactor as its socket operations are, but it says the socket is empty
// whenever it read less than it asked for: a stream socket hands over all
// it holds, so the rest of a short read can only come with a new readiness,
// which the reactor sees. (A read also stops short at TCP urgent data, so
// the bytes behind it wait for the peer's next ones: a peer that sends
// urgent data, which no WebSocket client does, holds up only itself.)
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <boost/asio.hpp>
#include <type_traits>

#include "net/asio_internals.hpp"
#include "net/loop_reactor_op.hpp"

namespace net::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

template <class Buffers, class Handler, class IoExecutor>
class LoopRecvOp : public LoopReactorOp<LoopRecvOp<Buffers, Handler, IoExecutor>, Handler, IoExecutor> {
  using Base = LoopReactorOp<LoopRecvOp, Handler, IoExecutor>;
  using R = asio::detail::reactor_op;

 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(LoopRecvOp);

  LoopRecvOp(int fd, const Buffers& b, Handler& h, const IoExecutor& ex)
      : Base(&LoopRecvOp::doPerform, h, ex), fd_(fd), buffers_(b) {}

 private:
  static R::status doPerform(R* base) {
    auto* o = static_cast<LoopRecvOp*>(base);
    constexpr size_t kMaxPieces = 16;
    iovec iov[kMaxPieces];
    size_t pieces = 0, asked = 0;
    for (auto it = asio::buffer_sequence_begin(o->buffers_);
         it != asio::buffer_sequence_end(o->buffers_) && pieces < kMaxPieces; ++it) {
      asio::mutable_buffer mb(*it);
      if (mb.size() == 0) continue;
      iov[pieces++] = iovec{mb.data(), mb.size()};
      asked += mb.size();
    }
    if (asked == 0) return R::done;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = pieces;
    for (;;) {
      // One piece (a frame's header and a keystroke land in one) is read
      // with recv: the kernel then has no message header and vector to
      // copy in, a few hundred nanoseconds of every keystroke.
      const ssize_t n = pieces == 1 ? ::recv(o->fd_, iov[0].iov_base, iov[0].iov_len, MSG_DONTWAIT)
                                    : ::recvmsg(o->fd_, &msg, MSG_DONTWAIT);
      if (n > 0) {
        o->bytes_transferred_ = size_t(n);
        return size_t(n) < asked ? R::done_and_exhausted : R::done;
      }
      if (auto st = Base::afterNoBytes(o, n)) return *st;
    }
  }

  int fd_;
  Buffers buffers_;
};

// The socket, bound to its loop's own executor type: every operation of the
// stream and of Beast's layers above it then reaches the loop directly,
// where the type-erased executor of a plain tcp::socket costs a copy, a work
// count and an indirect call at each step of every frame read and written.
class LoopSocket : public asio::basic_stream_socket<tcp, asio::io_context::executor_type> {
 public:
  using Base = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
  explicit LoopSocket(asio::io_context& ioc)
      : Base(ioc.get_executor()), reactor_(&asio::use_service<asio::detail::reactor>(ioc)) {}

  // As Asio's socket type (which Beast's close of the stream knows).
  Base& socket() { return *this; }

  // Asio's read, but for what it tells the reactor (above). It takes no
  // per-operation cancellation (nothing on the loops asks for one); closing
  // the socket ends it, as it ends Asio's.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto&& handler, const Buffers& b) {
          // A handler passed as an rvalue (a composed read passes itself) is
          // moved once, into the operation: Beast's frame read is large.
          if constexpr (std::is_lvalue_reference_v<decltype(handler)>) {
            std::decay_t<decltype(handler)> copy(handler);
            startRead(b, copy);
          } else {
            startRead(b, handler);
          }
        },
        token, b);
  }

 private:
  // Moves from `handler`.
  template <class Buffers, class Handler>
  void startRead(const Buffers& b, Handler& handler) {
    using Op = LoopRecvOp<Buffers, Handler, executor_type>;
    auto& impl = impl_.get_implementation();
    const bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
    typename Op::ptr p = {asio::detail::addressof(handler), Op::ptr::allocate(handler), 0};
    p.p = new (p.v) Op(impl.socket_, b, handler, get_executor());
    if ((impl.state_ & asio::detail::socket_ops::non_blocking) ||
        asio::detail::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, p.p->ec_)) {
      reactor_->start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, continuation, true);
    } else {
      reactor_->post_immediate_completion(p.p, continuation);
    }
    p.v = p.p = 0;
  }

  asio::detail::reactor* reactor_;  // the loop's, which the socket's service uses
};

}  // namespace net::detail
