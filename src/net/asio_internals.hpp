#pragma once
// Internal to src/net: the one way in to Asio's private internals
// (boost::asio::detail: its epoll reactor, its operations and the
// reactor's per-descriptor state). The loops' own socket and descriptor
// reads and the WebSocket's eager write are built on them, because Asio
// offers no public way to tell its reactor that a short read emptied a
// descriptor, or to see the readiness it last collected (see
// loop_descriptor.hpp and loop_socket.hpp).
//
// None of this is Asio's interface: it changes between Boost releases
// without notice, and a change that still compiles could silently break
// the rule that a console's hang-up is never missed. So the build stops on
// any Boost but the release these lines were checked against. To move to
// another: read every file that includes this one against the new Asio
// sources (the reactor's start_op and descriptor_state, reactor_op,
// scheduler_operation's task_result_, handler_work, start_write_op), run
// the console and keystroke tests and benchmarks, then change the number.
#include <boost/version.hpp>

static_assert(BOOST_VERSION == 108100,
              "src/net reaches Asio's private internals as Boost 1.81.0 has them: check them against this "
              "Boost before changing the version in net/asio_internals.hpp");
