/*
 * Turns a small JSON body into one transport sample for noteTransport, and answers the same
 * whether or not a sample was taken.
 */
#include "usage/relay_sample.hpp"

#include "net/reply.hpp"
#include "usage/usage.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace usage {

void handleRelaySample(net::ResponseWriter& w, net::Request& r) {
  std::string transport;
  int64_t rtt = 0;
  bool reconnect = false;
  // A body that is too large or does not decode counts as empty.
  if (auto body = r.readBody(4096); body && !body->empty()) {
    if (auto doc = util::jsonDecodeFirst(*body); doc && doc->is_object()) {
      try {
        // Reads into locals first: if one member has the wrong type, the throw skips the
        // assignments below and the whole sample is dropped, not just that member.
        std::string t = util::jstr(*doc, "transport").value_or("");
        int64_t ms = util::jint(*doc, "rtt_ms").value_or(0);
        bool re = util::jbool(*doc, "reconnect").value_or(false);
        transport = std::move(t);
        rtt = ms;
        reconnect = re;
      } catch (const util::JsonTypeError&) {}
    }
  }
  if (!util::trimSpace(transport).empty()) noteTransport(transport, rtt, reconnect);
  net::writeJSON(w, json{{"ok", true}});
}

}  // namespace usage
