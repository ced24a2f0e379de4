#pragma once
// Wraps a thread's body so nothing escapes it: an exception leaving a thread
// ends the whole process (std::terminate), which outside input must never be
// able to cause. What escapes is logged with the thread's name. The thread
// takes the name (its first 15 bytes) as it starts, rather than keeping the
// name of the thread that started it (a worker, an event loop), so a count
// of the threads by name tells what each is.
#include <pthread.h>

#include <cstring>
#include <exception>
#include <utility>

#include "util/log.hpp"

namespace util {

template <class F>
auto guarded(const char* name, F body) {
  return [name, body = std::move(body)](auto&&... args) mutable {
    char shortName[16] = {};
    std::strncpy(shortName, name, sizeof shortName - 1);
    ::pthread_setname_np(::pthread_self(), shortName);
    try {
      body(std::forward<decltype(args)>(args)...);
    } catch (const std::exception& e) { logf("%s: thread ended by an error: %s", name, e.what()); } catch (...) {
      logf("%s: thread ended by an unknown error", name);
    }
  };
}

}  // namespace util
