#include "agent/dispatch.hpp"

#include <cstdio>

namespace agent {
int runMain(int argc, char** argv) {
  std::puts("agent: entry point not wired yet");
  return 2;
}
}  // namespace agent
