#pragma once
// Internal to src/net: a watched descriptor (a console's pty, a pipe) on a
// pool loop, and its read.
//
// Asio's reactor tries a read at once when it is started, and queues it for
// the loop's next look at its descriptors only when that try finds nothing;
// it skips the try while the descriptor's last read said it emptied the
// descriptor and no readiness was seen since. Asio's own read never says
// so, so after each echo the console's next read was a system call that
// found nothing — on a pty one that may also wait in the kernel for the
// pty's flush worker — before the loop could sleep.
//
// A short read empties a pty or a pipe: the rest can only come with a new
// readiness, which the edge-triggered reactor sees. But the writer's
// hang-up is announced once: when it came in the same readiness as the last
// bytes, the read that takes those bytes is short, and no readiness follows
// to tell the next read of the end. So a short read says "emptied" only when
// the readiness the reactor last collected for the descriptor carried no
// hang-up or error. Once a hang-up has been seen, every later readiness
// carries it too (it is a lasting state of the descriptor), so a hang-up
// coming after that readiness brings a readiness of its own.
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <cerrno>
#include <cstdint>

#include "net/asio_internals.hpp"
#include "net/loop_reactor_op.hpp"

#if !defined(BOOST_ASIO_HAS_EPOLL) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#error "the watched descriptor's read is built on the epoll reactor"
#endif

namespace net::detail {

namespace asio = boost::asio;

// The readiness events the reactor last collected for a descriptor. The
// reactor keeps them in the descriptor's state (an operation it queues to
// itself) and hands them to the descriptor's operations only as a trigger;
// they stay there until its next readiness. Read on the loop's thread, the
// one thread that runs its reactor.
struct LastReadiness : asio::detail::scheduler_operation {
  static uint32_t of(asio::detail::reactor::per_descriptor_data state) {
    // The descriptor's state derives privately from the reactor's operation:
    // a C-style cast reaches that base, as the reactor's own static_cast
    // does from inside.
    auto* op = (asio::detail::scheduler_operation*)state;
    return op->*(&LastReadiness::task_result_);
  }
};

template <class Handler, class IoExecutor>
class LoopDescriptorReadOp : public LoopReactorOp<LoopDescriptorReadOp<Handler, IoExecutor>, Handler, IoExecutor> {
  using Base = LoopReactorOp<LoopDescriptorReadOp, Handler, IoExecutor>;
  using R = asio::detail::reactor_op;

 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(LoopDescriptorReadOp);

  LoopDescriptorReadOp(int fd, asio::detail::reactor::per_descriptor_data state, char* buf, size_t len, Handler& h,
                       const IoExecutor& ex)
      : Base(&LoopDescriptorReadOp::doPerform, h, ex), fd_(fd), state_(state), buf_(buf), len_(len) {}

 private:
  static R::status doPerform(R* base) {
    auto* o = static_cast<LoopDescriptorReadOp*>(base);
    if (o->len_ == 0) return R::done;
    for (;;) {
      const ssize_t n = ::read(o->fd_, o->buf_, o->len_);
      if (n > 0) {
        o->bytes_transferred_ = size_t(n);
        if (size_t(n) == o->len_) return R::done;
        return (LastReadiness::of(o->state_) & (EPOLLHUP | EPOLLERR)) ? R::done : R::done_and_exhausted;
      }
      if (auto st = Base::afterNoBytes(o, n)) return *st;
    }
  }

  int fd_;
  asio::detail::reactor::per_descriptor_data state_;
  char* buf_;
  size_t len_;
};

// A descriptor watched by a loop's reactor, as Asio's stream descriptor
// registers it, with the read above and a wait for readiness. Not owned:
// release() lets go of it without closing it. Used on its loop's thread.
class LoopDescriptor {
 public:
  using executor_type = asio::io_context::executor_type;

  explicit LoopDescriptor(asio::io_context& ioc)
      : ex_(ioc.get_executor()), reactor_(asio::use_service<asio::detail::reactor>(ioc)) {
    // As Asio's descriptor service does: the loop runs its reactor from now.
    reactor_.init_task();
  }
  LoopDescriptor(const LoopDescriptor&) = delete;
  LoopDescriptor& operator=(const LoopDescriptor&) = delete;
  ~LoopDescriptor() { release(); }

  // Watches `fd` (made non-blocking); 0 or the errno of the failure.
  int assign(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return errno;
    if (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
    if (int err = reactor_.register_descriptor(fd, state_)) return err;
    fd_ = fd;
    return 0;
  }
  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const executor_type& get_executor() const { return ex_; }

  // Reads at most `len` bytes into `buf`, which must stay valid until the
  // handler runs: Asio's read, but for what it tells the reactor (above).
  template <class Handler>
  void asyncReadSome(char* buf, size_t len, Handler handler) {
    using Op = LoopDescriptorReadOp<Handler, executor_type>;
    typename Op::ptr p = {asio::detail::addressof(handler), Op::ptr::allocate(handler), 0};
    p.p = new (p.v) Op(fd_, state_, buf, len, handler, ex_);
    start(p.p, true);
    p.v = p.p = 0;
  }

  // The handler runs at the descriptor's next readiness.
  template <class Handler>
  void asyncWaitReadable(Handler handler) {
    using Op = asio::detail::reactive_wait_op<Handler, executor_type>;
    typename Op::ptr p = {asio::detail::addressof(handler), Op::ptr::allocate(handler), 0};
    p.p = new (p.v) Op(boost::system::error_code(), handler, ex_);
    start(p.p, false);
    p.v = p.p = 0;
  }

  // Ends the pending read or wait with operation_aborted.
  void cancel() {
    if (fd_ >= 0) reactor_.cancel_ops(fd_, state_);
  }

  // Cancels what is pending and lets go of the descriptor.
  void release() {
    if (fd_ < 0) return;
    reactor_.deregister_descriptor(fd_, state_, false);
    reactor_.cleanup_descriptor_data(state_);
    fd_ = -1;
  }

 private:
  void start(asio::detail::reactor_op* op, bool speculative) {
    if (fd_ < 0) {
      op->ec_ = asio::error::bad_descriptor;
      reactor_.post_immediate_completion(op, false);
      return;
    }
    reactor_.start_op(asio::detail::reactor::read_op, fd_, state_, op, false, speculative);
  }

  executor_type ex_;
  asio::detail::reactor& reactor_;  // the loop's
  asio::detail::reactor::per_descriptor_data state_ = nullptr;
  int fd_ = -1;
};

}  // namespace net::detail
