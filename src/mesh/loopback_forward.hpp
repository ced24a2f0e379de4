#pragma once
// A loopback TCP listener on the PC whose connections are forwarded through
// the overlay to a phone's port (ADB or SSH). The target is taken afresh for
// every connection; when there is none, or it cannot be reached within 10 s,
// the local connection is simply closed.
#include <functional>
#include <memory>
#include <string>

#include "util/result.hpp"

namespace mesh {

class LoopbackForward {
 public:
  virtual ~LoopbackForward() = default;  // stops
  virtual std::string addr() const = 0;  // the bound "127.0.0.1:port"
  // Closes the listener and every forwarded connection; waits for them.
  virtual void stop() = 0;
};

using ForwardTarget = std::function<util::Result<std::string>()>;       // overlay "ip:port"
using DialMap = std::function<std::string(const std::string& target)>;  // overlay -> TCP "ip:port"

util::Result<std::unique_ptr<LoopbackForward>> startLoopbackForward(const std::string& listenAddr, ForwardTarget target,
                                                                    DialMap dial);

}  // namespace mesh
