#pragma once
// Wraps a thread's body so nothing escapes it: an exception leaving a thread
// ends the whole process (std::terminate), which outside input must never be
// able to cause. What escapes is logged with the thread's name.
#include <exception>
#include <utility>

#include "util/log.hpp"

namespace util {

template <class F>
auto guarded(const char* name, F body) {
  return [name, body = std::move(body)](auto&&... args) mutable {
    try {
      body(std::forward<decltype(args)>(args)...);
    } catch (const std::exception& e) { logf("%s: thread ended by an error: %s", name, e.what()); } catch (...) {
      logf("%s: thread ended by an unknown error", name);
    }
  };
}

}  // namespace util
