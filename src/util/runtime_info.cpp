#include "util/runtime_info.hpp"

#include "util/crypto.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace util {
namespace {
struct Fixed {
  WallTime start;
  std::string epoch;
  std::string boot;
};

const Fixed& fixed() {
  static const Fixed f = [] {
    Fixed x;
    // The real start time, not a test clock: it names this process.
    x.start = std::chrono::system_clock::now();
    x.epoch = base36((uint64_t)unixNanos(x.start));
    x.boot = randomUrlToken(9);
    return x;
  }();
  return f;
}

}  // namespace

void initRuntimeInfo() { (void)fixed(); }

WallTime processStartTime() { return fixed().start; }
const std::string& runtimeEpoch() { return fixed().epoch; }
const std::string& bootID() { return fixed().boot; }

}  // namespace util
