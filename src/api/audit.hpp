#pragma once
// The routes of the audit log (identity/audit.hpp), and the trim of its spill
// by the janitor's ledger rule.
#include "identity/audit.hpp"
#include "net/http.hpp"
#include "util/clock.hpp"

namespace api {

// Removes spill entries older than `days` (the janitor uses 30).
void auditTrimSpill(const identity::AuditLog& log, util::WallTime now, int days = 30);

void handleAudit(net::ResponseWriter& w, net::Request& r);
void handleAuditExport(net::ResponseWriter& w, net::Request& r);
void handleAuditErase(net::ResponseWriter& w, net::Request& r);

}  // namespace api
