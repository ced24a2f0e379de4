/*
 * Registers the agent as a systemd unit and takes it away again, by writing one unit file and
 * running systemctl on it. Installing goes from the path check through the launchers and the unit
 * file to reload and enable; removal stops and disables the unit, deletes its file, reloads, then
 * deletes the launchers. No state is held between calls: the presence of the unit file is what
 * counts as installed, and install, removal, control and status each test it before they call
 * systemctl.
 */
#include "ops/service_unit.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ops/cli_args.hpp"
#include "ops/service_guard.hpp"
#include "ops/service_launchers.hpp"
#include "ops/service_log.hpp"
#include "platform/shells_exec.hpp"
#include "util/channel.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/process_run.hpp"
#include "util/strings.hpp"

namespace ops {
namespace {

// Stderr is folded into r.out, so the callers' error texts, which quote only r.out, carry the
// tool's own complaint. A tool gets 30 seconds.
util::ProcessResult runTool(const std::string& exe, const std::vector<std::string>& args) {
  util::ProcessOptions o;
  o.argv = {exe};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = std::chrono::milliseconds(30000);
  o.mergeStderr = true;
  return util::runProcess(o);
}

// Tests not started, then timed out, then the exit status, because an exit code means something
// only for a process that ran to its end. For {"enable", "x.service"} exiting 1 with the output
// "no", the error reads "systemctl enable x.service: exit status 1: no".
util::Status systemctl(const std::vector<std::string>& args) {
  std::string exe = platform::findExecutable("systemctl");
  if (exe.empty()) return util::fail("systemctl not found");
  auto r = runTool(exe, args);
  if (r.ok()) return {};
  std::string what = "systemctl " + util::join(args, " ");
  if (!r.started) return util::fail(what + ": " + r.startError);
  if (r.timedOut) return util::fail(what + ": timed out");
  std::string out(util::trimSpace(r.out));
  return util::fail(what + ": exit status " + std::to_string(r.exitCode) + (out.empty() ? "" : ": " + out));
}

std::string unitPath() { return util::joinPath(serviceUnitDir(), serviceUnitName()); }

}  // namespace

// For /opt/a%b$c the result is "/opt/a%%b\x24c", with the quotes included.
std::string execStartPath(const std::string& exe) {
  std::string out = "\"";
  for (char c : exe) {
    // Adds only the extra '%'; the character itself follows at the end of the loop. A '$' is
    // replaced whole instead, hence its continue.
    if (c == '%') out += '%';
    if (c == '$') {
      out += "\\x24";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string serviceUnitName() { return util::serviceName() + ".service"; }

std::string serviceUnitDir() {
  std::string d = env::get("TARVIK_SYSTEMD_UNIT_DIR");
  return d.empty() ? "/etc/systemd/system" : d;
}

util::Result<std::string> serviceUnitText(const std::string& exe) {
  // A newline in the path would end the ExecStart line and turn the rest into a directive of its
  // own. The loop variable is unsigned so that UTF-8 bytes from 0x80 up do not compare as negative
  // and pass for control characters.
  for (unsigned char c : exe)
    if (c < 0x20 || c == 0x7f) return util::fail("executable path holds a control character: " + util::goQuote(exe));
  // systemd refuses such an executable name outright ("contains special
  // characters"), however it is escaped.
  if (exe.find_first_of("\"'\\") != std::string::npos)
    return util::fail("systemd cannot start an executable whose path holds a quote or a backslash: " +
                      util::goQuote(exe));
  std::string t;
  t += "# Starts the Tarvik terminal agent in the logged-in user's session at boot/logon, "
       "systemd-managed with auto-restart.\n";
  t += "[Unit]\n";
  t += "Description=" + util::serviceDisplayName() + "\n";
  t += "After=network.target systemd-logind.service\n";
  t += "\n[Service]\n";
  t += "Type=simple\n";
  t += "ExecStart=" + execStartPath(exe) + " service run\n";
  // A system service does not inherit the environment of the shell that installed it, so the dev
  // channel has to be written into the unit.
  if (util::isDevChannel()) t += "Environment=TARVIK_CHANNEL=dev\n";
  // A clean exit is left alone; a failed one is retried after 60 seconds.
  t += "Restart=on-failure\n";
  t += "RestartSec=60\n";
  t += "KillMode=process\n";
  t += "\n[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

util::Status installService(const ServiceInstall& how) {
  std::string exe = how.exe.empty() ? util::executablePath() : how.exe;
  if (exe.empty()) return util::fail("cannot find the agent executable");
  const std::string dir = util::dirName(exe);
  auto refuse = [&](const UnsafePath& u) {
    return util::fail(u.path + " " + u.why +
                      ": the root service refuses to run what others could change.\n"
                      "Put the agent in a folder only root can change and install from there, e.g.\n"
                      "  sudo install -d -m 0755 /opt/tarvik && sudo install -m 0755 " +
                      exe + " /opt/tarvik/agent\n  sudo /opt/tarvik/agent service install");
  };
  // Checked before anything is written, so a refused folder gets no launchers.
  if (auto u = unsafeServicePath(exe, dir, how.owner, how.top); u.found()) return refuse(u);
  std::string path = unitPath();
  // An existing unit is never replaced. This also means that undo below, which deletes this path,
  // does not take away an earlier install.
  if (::access(path.c_str(), F_OK) == 0)
    return util::fail("service " + util::serviceName() + " already exists (uninstall first)");
  auto text = serviceUnitText(exe);
  if (!text) return util::fail(text.error());
  if (auto s = writeLaunchers(exe); !s) return s;
  // The launchers now exist: the same check the supervision pass makes.
  if (auto u = unsafeServicePath(exe, dir, how.owner, how.top); u.found()) return refuse(u);
  for (const char* l : {kSessiondLauncher, kServeLauncher, kMeshLauncher})
    if (!util::fileExists(util::joinPath(dir, l))) return util::fail(util::joinPath(dir, l) + " was not written");
  if (auto s = util::writeFileAtomic(path, *text, 0644); !s) return s;
  // From here on a unit file exists, so each failure has to pass through undo. It deletes the file
  // before the reload, so that systemd forgets the unit, and ignores its own errors to hand back
  // the one that caused it.
  auto undo = [&](util::Status s) {
    ::unlink(path.c_str());
    (void)systemctl({"daemon-reload"});
    return s;
  };
  // An unreadable file becomes "" here and so counts as a mismatch, since the unit text is never
  // empty.
  if (util::readFile(path).value_or("") != *text) return undo(util::fail(path + " does not hold what was written"));
  // The check is optional: without systemd-analyze on the machine the install goes on.
  if (std::string analyze = platform::findExecutable("systemd-analyze"); !analyze.empty()) {
    auto r = runTool(analyze, {"verify", path});
    if (!r.ok())
      return undo(util::fail("systemd-analyze verify " + path +
                             " refused the unit: " + std::string(util::trimSpace(r.started ? r.out : r.startError))));
  }
  // The reload makes systemd reread its unit files; enable then links the unit in for the next
  // boot. Neither starts the service now.
  if (auto s = systemctl({"daemon-reload"}); !s) return undo(s);
  if (auto s = systemctl({"enable", serviceUnitName()}); !s) return undo(s);
  return {};
}

// The results of stop and disable are ignored, so a unit that is not running or not enabled can
// still be removed. Both run while the unit file is still there.
util::Status removeService(const ServiceInstall& how) {
  std::string path = unitPath();
  if (::access(path.c_str(), F_OK) != 0) return util::fail("service " + util::serviceName() + " not installed");
  (void)systemctl({"--no-block", "stop", serviceUnitName()});
  (void)systemctl({"disable", serviceUnitName()});
  if (::unlink(path.c_str()) != 0) return util::fail("remove " + path + ": " + std::strerror(errno));
  (void)systemctl({"daemon-reload"});
  // The launchers install wrote beside the executable go with the unit.
  std::string exe = how.exe.empty() ? util::executablePath() : how.exe;
  // Without the executable's path the launchers' folder is unknown; the unit is already gone, so
  // this is still a success.
  if (exe.empty()) return {};
  for (const char* l : {kSessiondLauncher, kServeLauncher, kMeshLauncher}) {
    std::string launcher = util::joinPath(util::dirName(exe), l);
    struct stat st {};
    // lstat does not follow links, so a symlink in a launcher's place is removed itself and its
    // target stays. Absent launchers and directories are skipped.
    if (::lstat(launcher.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlink(launcher.c_str()) != 0) return util::fail("remove " + launcher + ": " + std::strerror(errno));
  }
  return {};
}

// With --no-block, success means that systemd took the job, not that the service has already
// started or stopped.
util::Status controlService(bool start) {
  if (::access(unitPath().c_str(), F_OK) != 0) return util::fail("service " + util::serviceName() + " not installed");
  return systemctl({"--no-block", start ? "start" : "stop", serviceUnitName()});
}

}  // namespace ops

namespace ops {

// A non-zero exit is no error here: the text is returned with active false. Clearing active first
// keeps it false on each error return too.
util::Result<std::string> serviceStatusText(bool& active) {
  active = false;
  if (::access(unitPath().c_str(), F_OK) != 0) return util::fail("service " + util::serviceName() + " not installed");
  std::string exe = platform::findExecutable("systemctl");
  if (exe.empty()) return util::fail("systemctl not found");
  auto r = runTool(exe, {"status", "--no-pager", serviceUnitName()});
  if (!r.started) return util::fail("systemctl status: " + r.startError);
  // systemctl status exits 3 for a unit that is not running.
  active = r.ok();
  return r.out;
}

}  // namespace ops
