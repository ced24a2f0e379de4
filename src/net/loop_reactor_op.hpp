#pragma once
// Internal to src/net: what the loops' own reactor operations (a socket's
// read, a watched descriptor's read) share: holding the handler and
// completing it as Asio's own operations do.
#include <sys/types.h>

#include <boost/asio.hpp>
#include <cerrno>
#include <optional>
#include <type_traits>

#include "net/asio_internals.hpp"

namespace net::detail {

namespace asio = boost::asio;

// `Derived` defines its `ptr` (BOOST_ASIO_DEFINE_HANDLER_PTR) and passes its
// perform function.
template <class Derived, class Handler, class IoExecutor>
class LoopReactorOp : public asio::detail::reactor_op {
 protected:
  LoopReactorOp(perform_func_type perform, Handler& h, const IoExecutor& ex)
      : reactor_op(boost::system::error_code(), perform, &LoopReactorOp::doComplete), handler_(std::move(h)) {
    // A handler that runs on the loop's own executor is called where the
    // loop completes the read, as Asio calls its own plain handlers. Asio
    // would hand a composed operation's step (Beast's frame read names the
    // socket's executor as its own) to that executor instead: a work count
    // taken and dropped, a check of the running thread and two more moves
    // of the operation, for every frame.
    if constexpr (kLoopExecutor) {
      if (asio::get_associated_executor(handler_, ex) == ex) return;
    }
    work_.emplace(handler_, ex);
  }

  // What a non-blocking read that returned no bytes (`n` 0, or -1 with errno
  // set) makes of the operation: done at the end or on a failure, not done
  // while there is nothing yet; none when the read is to be tried again.
  static std::optional<status> afterNoBytes(reactor_op* o, ssize_t n) {
    if (n == 0) {
      // A later read finds the end again at once.
      o->ec_ = asio::error::eof;
      return done;
    }
    if (errno == EINTR) return std::nullopt;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
    o->ec_.assign(errno, boost::system::system_category());
    return done;
  }

 private:
  static void doComplete(void* owner, asio::detail::operation* base, const boost::system::error_code&, size_t) {
    // As Asio's own reactor operations complete.
    auto* o = static_cast<Derived*>(base);
    typename Derived::ptr p = {asio::detail::addressof(o->handler_), o, o};
    std::optional<Work> w(std::move(o->work_));
    asio::detail::binder2<Handler, boost::system::error_code, size_t> handler(o->handler_, o->ec_,
                                                                              o->bytes_transferred_);
    p.h = asio::detail::addressof(handler.handler_);
    p.reset();
    if (!owner) return;
    asio::detail::fenced_block b(asio::detail::fenced_block::half);
    if (w) w->complete(handler, handler.handler_);
    else boost_asio_handler_invoke_helpers::invoke(handler, handler.handler_);
  }

  using Work = asio::detail::handler_work<Handler, IoExecutor>;
  static constexpr bool kLoopExecutor = std::is_same_v<asio::associated_executor_t<Handler, IoExecutor>, IoExecutor>;

  Handler handler_;
  std::optional<Work> work_;  // none for a handler of the loop's own executor
};

}  // namespace net::detail
