/*
 * With diagnostics on, turns an exception escaping an API handler into a crash report and a fixed
 * JSON answer.
 */
#include "agent/diagnostics.hpp"

#include <exception>
#include <string>

namespace agent {

net::Handler withCrashDiagnostics(net::Handler h) {
  return [h = std::move(h)](net::ResponseWriter& w, net::Request& r) {
    try {
      h(w, r);
    } catch (...) {
      if (!diag::diagnosticsEnabled()) throw;
      std::string value = "unknown exception";
      try {
        // Rethrown to learn its type; anything not derived from std::exception keeps the default
        // text.
        throw;
      } catch (const std::exception& e) { value = e.what(); } catch (...) {
      }
      diag::writeCrashReport(value, diag::currentStackTrace());
      w.header().set("Content-Type", "application/json");
      w.writeHeader(500);
      // The exception's text goes only into the report.
      w.write(R"({"error":"internal error"})");
    }
  };
}

}  // namespace agent
