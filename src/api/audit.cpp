#include "api/audit.hpp"

#include "identity/auth.hpp"
#include "net/reply.hpp"
#include "ops/janitor.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace api {

void auditTrimSpill(util::WallTime now, int days) {
  // The janitor's ledger rule: a line goes only when it is an entry older
  // than the cutoff; a line that cannot be read stays as it is.
  (void)ops::sweepLedgerAge(identity::auditSpillPath(), "created", now, std::chrono::hours(24) * days);
}

void handleAudit(net::ResponseWriter& w, net::Request& r) {
  identity::auditStart();
  ordered_json out;
  out["audit"] = identity::auditEntriesJSON(identity::auditEntries());
  net::writeJSON(w, out);
}

void handleAuditExport(net::ResponseWriter& w, net::Request& r) {
  if (!identity::callerMayAdminDevices(r)) {
    net::httpError(w, "audit admin not permitted for this token", 403);
    return;
  }
  identity::auditStart();
  auto spilled = identity::auditSpillEntries();
  size_t nSpilled = spilled.size();
  auto mem = identity::auditEntries();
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
  const identity::AuditErased erased = identity::auditErase();
  // The erase itself leaves a trace, written at once.
  identity::audit("audit.erase", util::sprintf("buffered=%zu spilled=%d", erased.buffered, erased.spilled),
                  identity::clientIP(r));
  identity::auditFlushNow();
  ordered_json out;
  out["ok"] = true;
  out["erased"] = (int64_t)erased.buffered + erased.spilled;
  out["buffered"] = erased.buffered;
  out["spilled"] = erased.spilled;
  net::writeJSON(w, out);
}

}  // namespace api
