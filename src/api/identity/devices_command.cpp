#include "api/identity/devices_command.hpp"

#include <cstdio>

#include "identity/devices.hpp"
#include "util/strings.hpp"

namespace api {
namespace {

int run(const std::vector<std::string>& args, std::string& out) {
  std::string word = args.empty() ? "list" : args[0];
  // The command runs in its own short-lived process: a store of its own, no
  // flush thread; every change is written before it returns.
  identity::IdentityStore store(identity::identityStorePath());

  if (word == "list") {
    for (const auto& d : store.List()) {
      out += util::sprintf("%s  %-8s  %-16s  created=%s seen=%s ip=%s haspub=%s%s\n", d.ID.c_str(),
                           d.Revoked ? "REVOKED" : "active", d.Label.c_str(), d.Created.c_str(), d.LastSeen.c_str(),
                           d.LastIP.c_str(), d.PubKeyB64.empty() ? "false" : "true", d.Trusted ? " [TRUSTED]" : "");
    }
    return 0;
  }
  if (word == "revoke" || word == "trust" || word == "untrust") {
    if (args.size() < 2 || args[1].empty()) {
      out += "usage: agent devices " + word + " <id>\n";
      return 2;
    }
    const std::string& id = args[1];
    auto c = word == "revoke" ? store.Revoke(id) : store.SetTrusted(id, word == "trust");
    if (!c.err) {
      out += word + " failed: " + c.err.error() + "\n";
      return 1;
    }
    if (!c.found) {
      out += "no such device " + id + "\n";
      return 1;
    }
    out += (word == "revoke" ? std::string("revoked") : word + "ed") + " " + id + "\n";
    return 0;
  }
  if (word == "add") {
    std::string key = args.size() > 1 ? args[1] : "";
    if (key == "-") key.clear();
    std::string label = args.size() > 2 ? args[2] : "manual";
    // Whoever runs this on the PC already owns the registry file, so a known
    // key may be re-registered without a signature.
    auto res = store.Register(key, label, "", std::nullopt, /*localOwner=*/true);
    if (!res.err) {
      out += "add failed: " + res.err.error() + "\n";
      return 1;
    }
    out += util::sprintf("id=%s\ntoken=%s\n", res.device.ID.c_str(), res.token.c_str());
    return 0;
  }
  out += "usage: agent devices list|revoke <id>|trust <id>|untrust <id>|add <pubkeyB64|-> <label>\n";
  return 2;
}

}  // namespace

int runDevices(const std::vector<std::string>& args, std::string* out) {
  std::string buf;
  int rc;
  try {
    rc = run(args, buf);
  } catch (const std::exception& e) {  // the random source failed
    buf += std::string(args.empty() ? "list" : args[0]) + " failed: " + e.what() + "\n";
    rc = 1;
  }
  if (out) {
    *out += buf;
  } else {
    std::fwrite(buf.data(), 1, buf.size(), stdout);
    std::fflush(stdout);
  }
  return rc;
}

}  // namespace api
