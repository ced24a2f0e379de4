/*
 * Holds the process-wide slot table, built on the first call.
 */
#include "ops/janitor_hooks.hpp"

namespace ops {

JanitorHooks& janitorHooks() {
  static JanitorHooks h;
  return h;
}

}  // namespace ops
