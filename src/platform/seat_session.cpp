/*
 * Finds who is signed in at the console by running `loginctl` twice, first for the active session
 * id of seat0, then for that session's properties. Both outputs go through the same "KEY=value"
 * parser, and the resulting map is tested against the lowest uid a regular account may have. A
 * failure at either query, an empty id or a failed test ends in nullopt, so callers see a single
 * kind of "nobody".
 */
#include "platform/seat_session.hpp"

#include "platform/shells_exec.hpp"
#include "util/files.hpp"
#include "util/process_run.hpp"
#include "util/strings.hpp"

namespace platform {
namespace {

std::optional<std::string> loginctl(const std::vector<std::string>& args) {
  std::string exe = findExecutable("loginctl");
  if (exe.empty()) return std::nullopt;
  util::ProcessOptions o;
  o.argv = {exe};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = std::chrono::milliseconds(5000);
  o.outputCap = 64 * 1024;
  auto r = util::runProcess(o);
  if (!r.ok()) return std::nullopt;
  return r.out;
}

}  // namespace

std::map<std::string, std::string> parseProperties(std::string_view text) {
  std::map<std::string, std::string> out;
  for (const auto& line : util::split(text, "\n")) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Only the first "=" splits the line, so "Name=a=b" stores "a=b" under "Name"; a repeated key
    // keeps its last value.
    out[std::string(util::trimSpace(line.substr(0, eq)))] = std::string(util::trimSpace(line.substr(eq + 1)));
  }
  return out;
}

uid_t loginUidMin(const std::string& loginDefs) {
  for (const std::string& line : util::split(util::readFile(loginDefs, 1 << 20).value_or(""), "\n")) {
    auto f = util::fields(line);
    // A UID_MIN that does not parse or is not positive is passed over and the scan goes on; the
    // first usable one wins.
    if (f.size() >= 2 && f[0] == "UID_MIN")
      if (auto v = util::parseInt(f[1]); v && *v > 0) return (uid_t)*v;
  }
  return 1000;
}

std::optional<SeatSession> qualifyingSession(const std::string& id, const std::map<std::string, std::string>& props,
                                             uid_t uidMin) {
  auto get = [&](const char* k) {
    auto it = props.find(k);
    return it == props.end() ? std::string() : it->second;
  };
  if (id.empty() || get("Class") != "user" || get("Active") != "yes") return std::nullopt;
  auto uid = util::parseInt(get("User"));
  // Root is refused even when `uidMin` is 0. With a minimum of 1000, uid 999 is refused and 1000
  // accepted.
  if (!uid || *uid <= 0 || *uid < (int64_t)uidMin) return std::nullopt;
  return SeatSession{id, (uid_t)*uid, get("Name")};
}

std::optional<SeatSession> activeSeatSession() {
  auto seat = loginctl({"show-seat", "seat0", "--property=ActiveSession"});
  if (!seat) return std::nullopt;
  std::string id = parseProperties(*seat)["ActiveSession"];
  if (id.empty()) return std::nullopt;
  auto sess =
      loginctl({"show-session", id, "--property=Class", "--property=Active", "--property=User", "--property=Name"});
  if (!sess) return std::nullopt;
  return qualifyingSession(id, parseProperties(*sess), loginUidMin());
}

}  // namespace platform
