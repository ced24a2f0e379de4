/*
 * Lists, revokes, trusts and prunes registered devices, and carries each change over to the
 * notifier and the SSH leases. The changing handlers share one order: check the request, write the
 * registry, then run the hooks, write the audit entry and reply. A failed registry write answers
 * 500 and an unknown device gets an error, in both cases before a hook runs, so approvals and
 * leases change only after the registry has. The hooks are process-wide, guarded by a mutex and
 * copied out for each request.
 */
#include "api/identity/device_admin.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "identity/audit.hpp"
#include "identity/auth.hpp"
#include "identity/devices.hpp"
#include "identity/stores.hpp"
#include "mesh/mesh.hpp"
#include "net/reply.hpp"
#include "notify/notifier.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace api {
namespace {

constexpr size_t kPruneBodyCap = 4096;
constexpr const char* kNotDeviceAdmin = "device admin not permitted for this token";
constexpr const char* kWriteFailed = "device registry write failed";

std::mutex gHooksMu;
DeviceAdminHooks gHooks;

// Returns a copy with the empty members filled in, so the callbacks run without gHooksMu held and
// a handler that keeps the copy sees one set throughout, even if setDeviceAdminHooks runs
// meanwhile.
DeviceAdminHooks hooks() {
  std::lock_guard lk(gHooksMu);
  DeviceAdminHooks h = gHooks;
  if (!h.resolveDevice)
    h.resolveDevice = [](const std::string& id, const std::string& decision) {
      notify::processNotifier().resolveDevice(id, decision);
    };
  // The result is dropped on purpose: by now the registry change stands, and a lease that could
  // not be updated does not turn the request into an error.
  if (!h.dropLease) h.dropLease = [](const std::string& id) { (void)mesh::updateDeviceLease(id, "", "", 0, 0, false); };
  if (!h.leaseViews)
    h.leaseViews = [](util::WallTime now) {
      std::map<std::string, DeviceAdminHooks::LeaseView> out;
      for (const auto& [id, v] : mesh::sshLeaseViews(now)) out[id] = {v.Enabled, v.Online, v.Selected};
      return out;
    };
  return h;
}

// Empty when the request's token matches no device, so callers must not treat an empty ID as a
// match.
std::string callerDeviceID(const net::Request& r) {
  auto d = identity::devicesOf(r).Snapshot(identity::httpTokenFromRequest(r));
  return d ? d->ID : "";
}

// Has already sent the 403 when it returns false. Callers join it to requireMethod with ||, so a
// wrong method gets one reply, not two.
bool requireAdmin(net::ResponseWriter& w, const net::Request& r) {
  if (identity::callerMayAdminDevices(r)) return true;
  net::httpError(w, kNotDeviceAdmin, 403);
  return false;
}

}  // namespace

void setDeviceAdminHooks(DeviceAdminHooks h) {
  std::lock_guard lk(gHooksMu);
  gHooks = std::move(h);
}

bool parseTrustedFlag(std::string_view value) {
  std::string v = util::toLower(util::trimSpace(value));
  return !(v == "0" || v == "false" || v == "no" || v == "off");
}

// Three outcomes: a failed write sets `err`; a token without a device, or a device gone by the
// time of Revoke, leaves `err` good and `ok` false; success fills `id` and sets `ok`. Test `err`
// first, as handleSelfRevoke does, or a failed write reads as a wrong token.
RevokeByToken revokeDeviceByToken(identity::IdentityStore& store, std::string_view token) {
  RevokeByToken out;
  auto d = store.Snapshot(token);
  if (!d || d->ID.empty()) return out;
  auto c = store.Revoke(d->ID);
  if (!c.err) {
    out.err = c.err;
    return out;
  }
  if (!c.found) return out;
  out.id = d->ID;
  out.ok = true;
  return out;
}

void handleDevices(net::ResponseWriter& w, net::Request& r) {
  std::string self = callerDeviceID(r);
  auto leases = hooks().leaseViews(util::now());
  ordered_json rows = ordered_json::array();
  for (const auto& d : identity::devicesOf(r).List()) {
    ordered_json v;
    v["id"] = d.ID;
    v["label"] = d.Label;
    v["created"] = d.Created;
    if (!d.LastSeen.empty()) v["last_seen"] = d.LastSeen;
    if (!d.LastIP.empty()) v["last_ip"] = d.LastIP;
    v["revoked"] = d.Revoked;
    v["trusted"] = d.Trusted;
    v["has_pubkey"] = !d.PubKeyB64.empty();
    // This and the ssh_ fields are sent only when true, and last_seen and last_ip only when known,
    // so a client must read a missing field as false or unknown.
    if (!d.ID.empty() && d.ID == self) v["self"] = true;
    if (auto it = leases.find(d.ID); it != leases.end()) {
      if (it->second.enabled) v["ssh_enabled"] = true;
      if (it->second.online) v["ssh_online"] = true;
      if (it->second.selected) v["ssh_selected"] = true;
    }
    rows.push_back(std::move(v));
  }
  ordered_json out;
  out["devices"] = std::move(rows);
  net::writeJSON(w, out);
}

void handleRevoke(net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "POST") || !requireAdmin(w, r)) return;
  std::string id = r.query("id");
  auto c = identity::devicesOf(r).Revoke(id);
  if (!c.err) {
    net::httpError(w, kWriteFailed, 500);
    return;
  }
  if (!c.found) {
    net::httpError(w, "no such device", 404);
    return;
  }
  auto h = hooks();
  h.dropLease(id);
  // Requests still waiting on this device are settled as denied, since it can no longer be
  // approved into use.
  h.resolveDevice(id, "deny");
  identity::auditOf(r).record("device.revoke", id, identity::clientIP(r));
  ordered_json out;
  out["ok"] = true;
  out["revoked"] = id;
  net::writeJSON(w, out);
}

void handleSelfRevoke(net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "POST")) return;
  auto res = revokeDeviceByToken(identity::devicesOf(r), identity::httpTokenFromRequest(r));
  if (!res.err) {
    net::httpError(w, kWriteFailed, 500);
    return;
  }
  if (!res.ok) {
    net::httpError(w, "per-device token required", 400);
    return;
  }
  auto h = hooks();
  h.resolveDevice(res.id, "deny");
  h.dropLease(res.id);
  identity::auditOf(r).record("device.self_revoke", res.id, identity::clientIP(r));
  ordered_json out;
  out["ok"] = true;
  out["revoked"] = res.id;
  net::writeJSON(w, out);
}

void handleTrust(net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "POST") || !requireAdmin(w, r)) return;
  std::string id = r.query("id");
  // A missing parameter counts as true: a call with just an id grants trust, while trusted=off
  // withdraws it.
  bool flag = parseTrustedFlag(r.query("trusted"));
  auto c = identity::devicesOf(r).SetTrusted(id, flag);
  if (!c.err) {
    net::httpError(w, kWriteFailed, 500);
    return;
  }
  if (!c.found) {
    net::httpError(w, "no such device", 404);
    return;
  }
  // The same flag settles what is pending for the device: granting trust approves it, withdrawing
  // trust denies it.
  hooks().resolveDevice(id, flag ? "approve" : "deny");
  identity::auditOf(r).record("device.trust", id + " trusted=" + (flag ? "true" : "false"), identity::clientIP(r));
  ordered_json out;
  out["ok"] = true;
  out["id"] = id;
  out["trusted"] = flag;
  net::writeJSON(w, out);
}

void handlePrune(net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "POST") || !requireAdmin(w, r)) return;
  std::string self = callerDeviceID(r);
  int64_t days = 7;
  // "abc" and "-1" keep the default of 7, while 0 is accepted.
  if (auto v = util::parseInt(r.query("days")); v && *v >= 0) days = *v;
  bool supersede = r.query("supersede") == "1";
  std::string hostname, keep;
  // The body is optional. If it is absent, too long or not an object, hostname stays empty and the
  // prune goes by age.
  if (auto body = r.readBody(kPruneBodyCap)) {
    if (auto j = util::jsonDecodeFirst(*body); j && j->is_object()) {
      try {
        hostname = util::jstr(*j, "hostname").value_or("");
        keep = util::jstr(*j, "keep").value_or("");
      } catch (const util::JsonTypeError&) {
        // hostname may already be set when `keep` turns out to have the wrong type. Clearing both
        // prevents a group prune that has lost the device it was told to keep.
        hostname.clear();
        keep.clear();
      }
    }
  }
  // A hostname selects the group prune, which ignores days and supersede although the reply still
  // echoes them. The limit of 100000 keeps the cast to int in range: days=5000000000 prunes with
  // 100000 but is reported as sent. Both calls are given the caller's own ID.
  auto res = !hostname.empty()
                 ? identity::devicesOf(r).PruneGroup(hostname, keep, self)
                 : identity::devicesOf(r).PruneStale((int)std::min<int64_t>(days, 100000), self, supersede);
  if (!res.err) {
    net::httpError(w, kWriteFailed, 500);
    return;
  }
  auto h = hooks();
  std::string addr = identity::clientIP(r);
  for (const auto& id : res.ids) {
    if (!id.empty()) h.dropLease(id);
    h.resolveDevice(id, "deny");
    identity::auditOf(r).record("device.prune", id, addr);
  }
  ordered_json out;
  out["ok"] = true;
  out["pruned"] = res.ids;
  out["count"] = res.ids.size();
  out["days"] = days;
  out["supersede"] = supersede;
  out["hostname"] = hostname;
  net::writeJSON(w, out);
}

}  // namespace api
