#pragma once
// Crash recovery for in-process API handlers. The switch, redaction and crash
// reports themselves are in util/diagnostics.hpp (every area uses them).
#include "diag/diagnostics.hpp"
#include "net/http.hpp"

namespace agent {

using diag::collectCrashReport;
using diag::diagnosticsDir;
using diag::diagnosticsEnabled;
using diag::redactDiagnostic;
using diag::redactPath;
using diag::writeCrashReport;

// Serves requests with `h`. When `h` throws and diagnostics are on, writes a
// crash report and answers 500 {"error":"internal error"}; when they are off
// the exception goes on to the server, which drops the connection.
net::Handler withCrashDiagnostics(net::Handler h);

}  // namespace agent
