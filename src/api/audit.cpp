#include "api/audit.hpp"

namespace api {
void audit(const std::string&, const std::string&, const std::string&) {}
std::string auditPath() { return ""; }
std::string auditSpillPath() { return ""; }
std::vector<auditEntry> auditEntries() { return {}; }
std::vector<auditEntry> auditSpillEntries() { return {}; }
void auditFlushNow() {}
void auditShutdown() {}
void auditTrimSpill(util::WallTime, int) {}
void handleAudit(net::ResponseWriter& w, net::Request& r) {}
void handleAuditExport(net::ResponseWriter& w, net::Request& r) {}
void handleAuditErase(net::ResponseWriter& w, net::Request& r) {}
void auditResetForTest() {}
}  // namespace api
