/*
 * Asks the processor once for all three instruction sets and reuses the answer on later calls.
 */
#include "util/cpu_features.hpp"

namespace util {

bool avx2KernelRuns() {
#if defined(__x86_64__)
  static const bool ok = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("pclmul");
  }();
  return ok;
#else
  return true;
#endif
}

}  // namespace util
