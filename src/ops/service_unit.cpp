#include "ops/service_unit.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ops/cli_args.hpp"
#include "ops/service_guard.hpp"
#include "ops/service_log.hpp"
#include "platform/shells_exec.hpp"
#include "util/channel.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/process_run.hpp"
#include "util/strings.hpp"

namespace ops {
namespace {

util::Status systemctl(const std::vector<std::string>& args) {
  std::string exe = platform::findExecutable("systemctl");
  if (exe.empty()) return util::fail("systemctl not found");
  util::ProcessOptions o;
  o.argv = {exe};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = std::chrono::milliseconds(30000);
  o.mergeStderr = true;
  auto r = util::runProcess(o);
  if (r.ok()) return {};
  std::string what = "systemctl " + util::join(args, " ");
  if (!r.started) return util::fail(what + ": " + r.startError);
  if (r.timedOut) return util::fail(what + ": timed out");
  std::string out(util::trimSpace(r.out));
  return util::fail(what + ": exit status " + std::to_string(r.exitCode) + (out.empty() ? "" : ": " + out));
}

std::string unitPath() { return util::joinPath(serviceUnitDir(), serviceUnitName()); }

// One ExecStart word: quoted, with the characters systemd would expand
// ("%" specifiers, "$" variables) written literally.
std::string execWord(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string serviceUnitName() { return util::serviceName() + ".service"; }

std::string serviceUnitDir() {
  std::string d = env::get("TARVIK_SYSTEMD_UNIT_DIR");
  return d.empty() ? "/etc/systemd/system" : d;
}

util::Result<std::string> serviceUnitText(const std::string& exe) {
  for (unsigned char c : exe)
    if (c < 0x20 || c == 0x7f) return util::fail("executable path holds a control character: " + util::goQuote(exe));
  std::string t;
  t += "# Starts the Tarvik terminal agent in the logged-in user's session at boot/logon, "
       "systemd-managed with auto-restart.\n";
  t += "[Unit]\n";
  t += "Description=" + util::serviceDisplayName() + "\n";
  t += "After=network.target systemd-logind.service\n";
  t += "\n[Service]\n";
  t += "Type=simple\n";
  t += "ExecStart=" + execWord(exe) + " service run\n";
  if (util::isDevChannel()) t += "Environment=TARVIK_CHANNEL=dev\n";
  t += "Restart=on-failure\n";
  t += "RestartSec=60\n";
  t += "KillMode=process\n";
  t += "\n[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

util::Status installService() {
  std::string exe = util::executablePath();
  if (exe.empty()) return util::fail("cannot find the agent executable");
  if (auto u = unsafeServicePath(exe, util::dirName(exe)); u.found()) {
    writeOut("WARNING: " + u.path + " " + u.why + " \xE2\x80\x94 a root service running it is an\n");
    writeOut("         EoP risk. The service will REFUSE to spawn until the dir is admin-only.\n");
    writeOut("         Ship the binary + launchers under /opt/tarvik (root-owned, not group/other-writable) for prod.\n");
  }
  std::string path = unitPath();
  if (::access(path.c_str(), F_OK) == 0)
    return util::fail("service " + util::serviceName() + " already exists (uninstall first)");
  auto text = serviceUnitText(exe);
  if (!text) return util::fail(text.error());
  if (auto s = util::writeFileAtomic(path, *text, 0644); !s) return s;
  auto undo = [&](util::Status s) {
    ::unlink(path.c_str());
    (void)systemctl({"daemon-reload"});
    return s;
  };
  if (auto s = systemctl({"daemon-reload"}); !s) return undo(s);
  if (auto s = systemctl({"enable", serviceUnitName()}); !s) return undo(s);
  return {};
}

util::Status removeService() {
  std::string path = unitPath();
  if (::access(path.c_str(), F_OK) != 0) return util::fail("service " + util::serviceName() + " not installed");
  (void)systemctl({"--no-block", "stop", serviceUnitName()});
  (void)systemctl({"disable", serviceUnitName()});
  if (::unlink(path.c_str()) != 0) return util::fail("remove " + path + ": " + std::strerror(errno));
  (void)systemctl({"daemon-reload"});
  return {};
}

util::Status controlService(bool start) {
  if (::access(unitPath().c_str(), F_OK) != 0)
    return util::fail("service " + util::serviceName() + " not installed");
  return systemctl({"--no-block", start ? "start" : "stop", serviceUnitName()});
}

}  // namespace ops
