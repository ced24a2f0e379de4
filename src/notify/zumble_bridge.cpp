/*
 * Ignores its arguments, so even a request for help ends in status 2.
 */
#include "notify/zumble_bridge.hpp"

#include <cstdio>

namespace notify {

int runZumbleBridge(const std::vector<std::string>&) {
  std::fputs("Zumble is available only in Tarvik Dev\n", stderr);
  return 2;
}

}  // namespace notify
