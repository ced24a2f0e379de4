/*
 * Takes what a phone reports over HTTP, checks it and passes it to the mesh layer to be kept. The
 * ADB announcement is stored under the address the request came from, while an SSH lease is stored
 * under the device whose token made the call. The select call names a device by id and needs
 * device-admin rights instead. The two SSH handlers write to the audit log once the mesh call has
 * succeeded.
 */
#include "api/companion/phone_routes.hpp"

#include "api/server_errors.hpp"
#include "identity/audit.hpp"
#include "identity/auth.hpp"
#include "identity/devices.hpp"
#include "identity/stores.hpp"
#include "mesh/mesh.hpp"
#include "mesh/phone_leases.hpp"
#include "net/reply.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/timefmt.hpp"

namespace api {

void handleAdbPort(net::ResponseWriter& w, net::Request& r) {
  if (r.method == "GET") {
    auto data = mesh::readAdbPortFile();
    if (!data) return net::httpError(w, "no adb port", 404);
    w.header().set("Content-Type", "application/json");
    w.write(*data);
    return;
  }
  if (r.method != "POST") return net::methodNotAllowed(w, "POST");
  auto body = r.readBody(4096);
  // A body that readBody refuses becomes a failed result here, so it gets the same 400 as
  // malformed JSON.
  auto doc = body ? util::jsonDecodeFirst(*body) : util::Result<json>(util::fail("too large"));
  mesh::adbPortRecord rec;
  try {
    if (!doc || !doc->is_object()) return net::httpError(w, "bad json", 400);
    // A missing port becomes 0 and is then turned away by the range check as "bad port", not "bad
    // json".
    rec.port = util::jint(*doc, "port").value_or(0);
    rec.note = util::jstr(*doc, "note").value_or("");
  } catch (const util::JsonTypeError&) { return net::httpError(w, "bad json", 400); }
  if (rec.port < 1 || rec.port > 65535) return net::httpError(w, "bad port", 400);
  if (rec.note.size() > 256) rec.note.resize(256);
  // The address is taken from the request; an "ip" in the body is ignored.
  rec.ip = identity::clientIP(r);
  rec.ts = util::unixSeconds(util::now());
  if (auto s = mesh::writeAdbPort(rec); !s) return writeServerFailure(w, "adb port", s.error());
  net::writeJSON(w, ordered_json::parse(mesh::encodeAdbPort(rec)));
}

void handleDeviceLease(net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "POST")) return;
  auto dev = identity::devicesOf(r).Snapshot(identity::httpTokenFromRequest(r));
  if (!dev) return net::httpError(w, "per-device token required", 403);
  auto body = r.readBody(1024);
  std::string ip;
  bool enable = true;
  try {
    auto doc = body ? util::jsonDecodeFirst(*body) : util::Result<json>(util::fail("too large"));
    if (!doc || !doc->is_object()) return net::httpError(w, "bad json", 400);
    ip = util::jstr(*doc, "ip").value_or("");
    // A body without "enabled" turns the lease on, so {"ip": "..."} alone is enough to enable it.
    enable = util::jbool(*doc, "enabled").value_or(true);
  } catch (const util::JsonTypeError&) { return net::httpError(w, "bad json", 400); }
  auto now = util::now();
  mesh::deviceLease lease{dev->ID, dev->Label, ip, mesh::kPhoneSSHPort, util::unixSeconds(now)};
  // The target is checked only when enabling, so a phone can withdraw its lease without sending a
  // usable address.
  if (enable) {
    if (auto t = mesh::validatedSSHDeviceTarget(lease, now); !t) return net::httpError(w, t.error(), 400);
  }
  auto [changed, err] = mesh::updateDeviceLease(dev->ID, dev->Label, ip, mesh::kPhoneSSHPort, lease.ts, enable);
  if (!err.empty()) return net::httpError(w, err, 500);
  // Repeating a request that changes nothing leaves no audit entry.
  if (changed)
    identity::auditOf(r).record(enable ? "ssh.access.enable" : "ssh.access.disable", dev->ID, identity::clientIP(r));
  ordered_json reply;
  reply["device_id"] = dev->ID;
  reply["enabled"] = enable;
  reply["ok"] = true;
  net::writeJSON(w, reply);
}

void handleSSHSelect(net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "POST")) return;
  if (!identity::callerMayAdminDevices(r)) return net::httpError(w, "device admin not permitted for this token", 403);
  std::string id = r.query("id");
  // A refused selection returns 409 before the audit call, so the log holds successful selections
  // only.
  if (auto s = mesh::selectSSHDevice(id, util::now()); !s) return net::httpError(w, s.error(), 409);
  identity::auditOf(r).record("ssh.device.select", id, identity::clientIP(r));
  ordered_json reply;
  reply["ok"] = true;
  reply["selected"] = id;
  net::writeJSON(w, reply);
}

}  // namespace api
