#pragma once
// Opt-in diagnostics: the switch, the crash-report folder, crash reports, and
// the one redaction function every diagnostic text passes through before it
// leaves the agent.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace diag {

// TARVIK_DIAGNOSTICS (trimmed, lower case) is "1", "on", "yes" or "true".
bool diagnosticsEnabled();
// TARVIK_DIAGNOSTICS_DIR (trimmed) when set, else "tarvik-diagnostics" in the
// temporary folder. Not created here.
std::string diagnosticsDir();

// Removes from `text`: each secret longer than 5 bytes (trimmed), bearer
// credentials, GitHub tokens, "token=" values, 43-character URL-safe tokens
// (device tokens and attach tickets), and user paths (Windows drive paths and
// /home, /Users, /root paths keep only their last element).
std::string redactDiagnostic(std::string_view text, const std::vector<std::string>& secrets);
// "‹path›/<last element>", or "‹path›" when there is none.
std::string redactPath(std::string_view path);

// The secrets every crash report is cleaned of (the owner token). The entry
// point installs the source; none means no secret.
void setCrashReportSecretSource(std::function<std::vector<std::string>()> fn);
// The secrets that source yields now (the owner token), for other redacted
// output such as support bundles.
std::vector<std::string> reportSecrets();

// The redacted report text for a crash value and a stack trace.
std::string collectCrashReport(std::string_view value, std::string_view stack);
// Writes the report as "crash-YYYYMMDD-HHMMSS.mmm.log" (mode 0600) in the
// diagnostics folder; returns its path, or "" when diagnostics are off or it
// could not be written. Never replaces an earlier report.
std::string writeCrashReport(std::string_view value, std::string_view stack);

// The calling thread's stack as text, one frame per line.
std::string currentStackTrace();

}  // namespace diag
