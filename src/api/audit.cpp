/*
 * Serves the audit log over HTTP: a plain list of the buffered entries, a download that joins the
 * spill file's entries with them, and an erase that records itself. Each handler gets the log that
 * belongs to its request. The list and the export call start() before they read, and the erase
 * takes its counts from the erase call itself. The trim stands apart: it works on the spill file
 * by its path.
 */
#include "api/audit.hpp"

#include "identity/audit.hpp"
#include "identity/auth.hpp"
#include "identity/stores.hpp"
#include "net/reply.hpp"
#include "ops/janitor.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace api {

void auditTrimSpill(const identity::AuditLog& log, util::WallTime now, int days) {
  // The janitor's ledger rule: a line goes only when it is an entry older
  // than the cutoff; a line that cannot be read stays as it is.
  (void)ops::sweepLedgerAge(log.spillPath(), "created", now, std::chrono::hours(24) * days);
}

void handleAudit(net::ResponseWriter& w, net::Request& r) {
  identity::AuditLog& log = identity::auditOf(r);
  log.start();
  ordered_json out;
  out["audit"] = identity::auditEntriesJSON(log.entries());
  net::writeJSON(w, out);
}

void handleAuditExport(net::ResponseWriter& w, net::Request& r) {
  if (!identity::callerMayAdminDevices(r)) {
    net::httpError(w, "audit admin not permitted for this token", 403);
    return;
  }
  identity::AuditLog& log = identity::auditOf(r);
  log.start();
  auto spilled = log.spillEntries();
  // The count is taken before the buffered entries are appended to the same vector. With 3 spilled
  // and 2 buffered entries the reply says "spilled" 3 and "count" 5.
  size_t nSpilled = spilled.size();
  auto mem = log.entries();
  spilled.insert(spilled.end(), mem.begin(), mem.end());
  ordered_json out;
  out["audit"] = identity::auditEntriesJSON(spilled);
  out["count"] = spilled.size();
  out["spilled"] = nSpilled;
  out["exported"] = util::rfc3339(util::now());
  w.header().set("Content-Disposition", "attachment; filename=\"qz-audit-export.json\"");
  net::writeJSON(w, out);
}

void handleAuditErase(net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "POST")) return;
  if (!identity::callerMayAdminDevices(r)) {
    net::httpError(w, "audit admin not permitted for this token", 403);
    return;
  }
  identity::AuditLog& log = identity::auditOf(r);
  const identity::AuditLog::Erased erased = log.erase();
  // The erase itself leaves a trace, written at once.
  log.record("audit.erase", util::sprintf("buffered=%zu spilled=%d", erased.buffered, erased.spilled),
             identity::clientIP(r));
  log.flushNow();
  ordered_json out;
  out["ok"] = true;
  // The cast keeps the sum signed: the buffered count is a size_t, and adding an int to it
  // directly would turn the int unsigned.
  out["erased"] = (int64_t)erased.buffered + erased.spilled;
  out["buffered"] = erased.buffered;
  out["spilled"] = erased.spilled;
  net::writeJSON(w, out);
}

}  // namespace api
