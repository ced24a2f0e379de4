/*
 * Holds the slot table as a function-local static, built on first call.
 */
#include "session/hooks.hpp"

namespace session {

SessionHooks& sessionHooks() {
  static SessionHooks h;
  return h;
}

}  // namespace session
