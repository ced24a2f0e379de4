// The root service: supervision passes, the refusal to run what others can
// change, the owner token file, the console session it serves, the unit it
// installs through a fake systemctl, and starting a launcher as a user.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ops/owner_token.hpp"
#include "ops/service_command.hpp"
#include "ops/service_guard.hpp"
#include "ops/service_launchers.hpp"
#include "ops/service_supervisor.hpp"
#include "ops/service_unit.hpp"
#include "platform/seat_session.hpp"
#include "platform/user_spawn.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace {

using namespace std::chrono_literals;

// Builds a small agent folder with an executable and the three launchers, owned by the test's user
// and not writable by others, which is the state the service accepts. Tests then spoil one thing
// or replace one callback and read the outcome from spawned_, slept_ and the service's own log.
class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ops-service-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    agent_ = dir_ + "/agent";
    ASSERT_EQ(::mkdir(agent_.c_str(), 0755), 0);
    exe_ = agent_ + "/agent";
    write(exe_, "#!/bin/sh\n", 0755);
    for (const char* l : {ops::kSessiondLauncher, ops::kServeLauncher, ops::kMeshLauncher})
      write(agent_ + "/" + l, "exit 0\n", 0644);
    // A channel set in the environment would change the unit's name and the launcher texts the
    // tests compare, so it is cleared for the whole test.
    channel_ = std::make_unique<env::ScopedOverride>("TARVIK_CHANNEL", std::nullopt);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  static void write(const std::string& path, const std::string& body, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
    // The mode is set explicitly because a new file's mode depends on the umask, and the guard's
    // verdict depends on the mode.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  std::vector<std::string> logLines() {
    std::vector<std::string> out;
    // Empty pieces, such as the one after the last newline, are skipped, and a missing log gives
    // an empty list.
    for (auto& l : util::split(util::readFile(agent_ + "/service.log").value_or(""), "\n"))
      if (!l.empty()) out.push_back(l.size() > 21 ? l.substr(21) : l);  // without the time stamp
    return out;
  }
  // A supervisor whose processes and user are fakes; the guard is the real
  // one, judged against the test's own user and folder.
  void fakeSupervisor(ops::StackSupervisor& s) {
    s.agentDir = agent_;
    s.exe = exe_;
    // Local copies, because [=] would capture the this pointer for the members and not their
    // values at this moment.
    std::string exe = exe_, agent = agent_, top = dir_;
    // dir_ is the topmost folder judged. Without that bound the walk would reach the shared /tmp,
    // which others can write to.
    s.guard = [=] { return ops::unsafeServicePath(exe, agent, ::geteuid(), top); };
    s.lookupUser = [](uid_t uid) { return platform::UserAccount{uid, (gid_t)uid, "alice", "/home/alice", "/bin/sh"}; };
    s.spawn = [this](const platform::UserAccount& u, const std::string& script, const std::string& d) {
      spawned_.push_back(util::baseName(script) + " as " + u.name + " in " + d);
      return util::Status{};
    };
    // Waiting is only added up, so a test can check a long wait without spending the time.
    s.sleep = [this](std::chrono::milliseconds d) { slept_ += d; };
    s.overlayPresent = [] { return true; };
  }

  std::string dir_, agent_, exe_;
  std::vector<std::string> spawned_;
  std::chrono::milliseconds slept_{0};
  std::unique_ptr<env::ScopedOverride> channel_;
};

// The person at the console in most tests: session 7, uid 1000.
const platform::SeatSession kAlice{"7", 1000, "alice"};

// A pass over a healthy stack starts nothing and leaves an existing owner token alone, but it
// still writes its one line to the log.
TEST_F(Service, PassWithEverythingAliveOnlyReports) {
  write(agent_ + "/.token", "existing\n");
  ops::StackSupervisor s;
  fakeSupervisor(s);
  s.httpAlive = [](const std::string&) { return true; };
  s.portAlive = [](const std::string&) { return true; };
  s.spawnStack(kAlice);
  EXPECT_TRUE(spawned_.empty());
  EXPECT_EQ(logLines(), std::vector<std::string>{"stack ensured in session 7"});
  EXPECT_EQ(util::readFile(agent_ + "/.token").value_or(""), "existing\n");
}

TEST_F(Service, DeadHostIsProbedTwelveSecondsThenTheOthersStillStart) {
  ops::StackSupervisor s;
  fakeSupervisor(s);
  std::vector<std::string> probed;
  s.httpAlive = [&](const std::string& addr) {
    probed.push_back(addr);
    return false;
  };
  // Port 7766 alone is reported dead here and each HTTP probe fails, which makes all three
  // launchers due.
  s.portAlive = [](const std::string& addr) { return addr != "127.0.0.1:7766"; };
  // Replaces the fixture's fake. The call is recorded before the failure is returned, so spawned_
  // lists attempts and not successes, and the sessiond failure must not keep the other two from
  // being tried.
  s.spawn = [&](const platform::UserAccount& u, const std::string& script, const std::string& d) -> util::Status {
    spawned_.push_back(util::baseName(script));
    if (util::baseName(script) == ops::kSessiondLauncher) return util::fail("exec: denied");
    return {};
  };
  s.spawnStack(kAlice);
  EXPECT_EQ(slept_, 12000ms);
  // The count fits one probe at the start and 120 more, each after a wait of 100 ms: 120 * 100 =
  // 12000 ms, the total checked above.
  EXPECT_EQ(std::count(probed.begin(), probed.end(), "127.0.0.1:8099"), 121);
  EXPECT_EQ(spawned_, (std::vector<std::string>{"run_sessiond.sh", "run_serve_proxy.sh", "run_mesh_proxy.sh"}));
  auto log = logLines();
  // An assertion, because the lines below index into the list and would read past its end if a
  // note were missing.
  ASSERT_EQ(log.size(), 3u) << util::join(log, "|");
  EXPECT_TRUE(log[0].starts_with("owner token created (" + agent_ + "/.token)")) << log[0];
  // The failed start is noted, yet the pass still ends with its usual closing line.
  EXPECT_EQ(log[1], "spawn sessiond: exec: denied");
  EXPECT_EQ(log[2], "stack ensured in session 7");
}

TEST_F(Service, AnythingOthersCouldChangeRefusesThePass) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string rel, why;  // the path below the test folder
  } cases[] = {
      {"group-writable launcher", [&] { ::chmod((agent_ + "/run_serve_proxy.sh").c_str(), 0664); },
       "/agent/run_serve_proxy.sh", "is writable by non-admins"},
      {"other-writable folder", [&] { ::chmod(agent_.c_str(), 0757); }, "/agent", "is writable by non-admins"},
      {"group-writable parent", [&] { ::chmod(dir_.c_str(), 0770); }, "", "is writable by non-admins"},
      {"symlinked launcher",
       [&] {
         ::unlink((agent_ + "/run_mesh_proxy.sh").c_str());
         (void)!::symlink("/bin/true", (agent_ + "/run_mesh_proxy.sh").c_str());
       },
       "/agent/run_mesh_proxy.sh", "is a symlink"},
      {"writable executable", [&] { ::chmod(exe_.c_str(), 0777); }, "/agent/agent", "is writable by non-admins"},
  };
  for (const auto& c : cases) {
    // The folder is rebuilt for each case so that one spoiled mode cannot affect the next. The
    // spoil functions read the member paths when they are called, so they follow the new folder
    // name. SetUp does not touch spawned_, hence the separate clear.
    TearDown();
    SetUp();
    spawned_.clear();
    c.spoil();
    ops::StackSupervisor s;
    fakeSupervisor(s);
    s.httpAlive = [](const std::string&) { return false; };
    s.portAlive = [](const std::string&) { return false; };
    s.spawnStack(kAlice);
    EXPECT_TRUE(spawned_.empty()) << c.name;
    // The refusal is the single line in the log and names the exact path at fault; for the
    // group-writable parent that is the test folder itself, with nothing appended.
    EXPECT_EQ(logLines(), std::vector<std::string>{"REFUSING to spawn: " + dir_ + c.rel + " " + c.why +
                                                   " (EoP risk). Harden the dir ACL (see `agent service install`)."})
        << c.name;
    // The check comes before the token is made, so a refused pass leaves nothing behind in the
    // folder.
    EXPECT_FALSE(util::fileExists(agent_ + "/.token")) << c.name;
  }
  // A missing launcher is not a risk: the pass goes on and says so.
  TearDown();
  SetUp();
  ::unlink((agent_ + "/run_mesh_proxy.sh").c_str());
  EXPECT_FALSE(ops::unsafeServicePath(exe_, agent_, ::geteuid(), dir_).found());
  // As root the test's files belong to root, so judging them for uid 4242 must report the owner
  // even though their modes are fine.
  if (::geteuid() == 0) {
    EXPECT_EQ(ops::unsafeServicePath(exe_, agent_, 4242, dir_).why, "is not owned by the service user");
  }
}

TEST_F(Service, OwnerTokenIsMadeOnceAndOnlyWhenMissingOrBlank) {
  std::string tok = agent_ + "/.token";
  // A token with content is kept as it is, although its mode is wider than that of a new one.
  write(tok, "keep-me\n", 0644);
  ops::ensureOwnerToken(agent_, std::nullopt);
  EXPECT_EQ(util::readFile(tok).value_or(""), "keep-me\n");

  // A file with nothing but white space counts as missing and is replaced.
  write(tok, " \n\t", 0644);
  ops::ensureOwnerToken(agent_, std::nullopt);
  std::string t = util::readFile(tok).value_or("");
  // 64 hexadecimal digits stand for 32 bytes.
  EXPECT_EQ(t.size(), 64u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  struct stat st;
  ASSERT_EQ(::lstat(tok.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted where the token belongs is replaced, its target untouched.
  ::unlink(tok.c_str());
  write(dir_ + "/victim", "", 0644);
  ASSERT_EQ(::symlink((dir_ + "/victim").c_str(), tok.c_str()), 0);
  ops::ensureOwnerToken(agent_, std::nullopt);
  // The fallback "x" tells a deleted file from an empty one: the target must still exist and still
  // be empty.
  EXPECT_EQ(util::readFile(dir_ + "/victim").value_or("x"), "");
  // lstat does not follow links, so this looks at the entry itself and proves that the link was
  // replaced by a regular file.
  ASSERT_EQ(::lstat(tok.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // Handing a file to another user needs root, so the rest is checked only then.
  if (::geteuid() != 0) return;
  ::unlink(tok.c_str());
  ops::ensureOwnerToken(agent_, ops::TokenOwner{4321, 4322});
  ASSERT_EQ(::lstat(tok.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  // With a given owner the file is read-only even for that owner, while the service's own token
  // has mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  // The token is prepared under a temporary name, and none of those files may remain afterwards.
  for (const auto& e : std::filesystem::directory_iterator(agent_))
    EXPECT_FALSE(e.path().filename().string().starts_with(".token-")) << e.path();
}

TEST_F(Service, OnlyAnActivePersonsSessionQualifies) {
  struct Case {
    const char* props;
    bool ok;
  } cases[] = {
      {"Class=user\nActive=yes\nUser=1000\nName=alice\n", true},
      {"Class=user\nActive=yes\nUser=0\nName=root\n", false},
      {"Class=user\nActive=yes\nUser=999\nName=svc\n", false},
      {"Class=greeter\nActive=yes\nUser=1001\nName=gdm\n", false},
      {"Class=user\nActive=no\nUser=1000\nName=alice\n", false},
      {"Class=user\nActive=yes\nName=alice\n", false},
  };
  for (const auto& c : cases) {
    // 1000 is the lowest uid of a person, so 999 fails by one. A session qualifies if its class is
    // user, it is active and its uid is at least that limit; a missing uid fails as well.
    auto s = platform::qualifyingSession("3", platform::parseProperties(c.props), 1000);
    EXPECT_EQ(s.has_value(), c.ok) << c.props;
    if (s) { EXPECT_EQ(s->uid, 1000u); }
  }
  // The same properties that pass above are refused when the session has no id.
  EXPECT_FALSE(platform::qualifyingSession("", platform::parseProperties(cases[0].props), 1000));

  // The value may be separated by tabs and blanks, and UID_MAX must not be mistaken for UID_MIN.
  // If the file cannot be read, 1000 is used.
  write(dir_ + "/login.defs", "# comment\nUID_MIN\t\t 2000\nUID_MAX 60000\n");
  EXPECT_EQ(platform::loginUidMin(dir_ + "/login.defs"), 2000u);
  EXPECT_EQ(platform::loginUidMin(dir_ + "/none"), 1000u);

  // Through a fake loginctl.
  std::string bin = dir_ + "/bin";
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  // The fake reads its answers from files at each call, so the test changes the active seat by
  // rewriting "active". Its second argument is the session id, which selects the session-<id>
  // file.
  write(bin + "/loginctl",
        "#!/bin/sh\n"
        "case \"$1\" in\n"
        "show-seat) echo ActiveSession=$(cat " +
            dir_ +
            "/active) ;;\n"
            "show-session) cat " +
            dir_ +
            "/session-$2 ;;\n"
            "esac\n",
        0755);
  // The fake comes first in the path; the system folders stay because the script itself needs cat.
  env::ScopedOverride path("PATH", bin + ":/usr/bin:/bin");
  write(dir_ + "/session-5", "Class=user\nActive=yes\nUser=1000\nName=alice\n");
  write(dir_ + "/session-c1", "Class=user\nActive=yes\nUser=0\nName=root\n");
  write(dir_ + "/active", "5");
  auto s = platform::activeSeatSession();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "5");
  EXPECT_EQ(s->user, "alice");
  // The seat has an active session here, but it belongs to root and so is not served.
  write(dir_ + "/active", "c1");
  EXPECT_FALSE(platform::activeSeatSession());
  write(dir_ + "/active", "");
  EXPECT_FALSE(platform::activeSeatSession());
}

TEST_F(Service, LoopPassesAtStartOnSessionChangeAndTickButNeverForNobody) {
  write(agent_ + "/.token", "t");
  ops::StackSupervisor s;
  fakeSupervisor(s);
  s.httpAlive = [](const std::string&) { return true; };
  s.portAlive = [](const std::string&) { return true; };
  // What loginctl shows at each poll; nullopt: nobody qualifies (root, a
  // system account, the greeter).
  std::deque<std::optional<platform::SeatSession>> seen = {
      kAlice, kAlice, std::nullopt, platform::SeatSession{"9", 1001, "bob"}, platform::SeatSession{"9", 1001, "bob"}};
  ops::ServiceLoop loop;
  loop.activeSession = [&]() -> std::optional<platform::SeatSession> {
    // Once the list is used up nobody is logged in, so additional polls cannot cause a pass.
    if (seen.empty()) return std::nullopt;
    auto v = seen.front();
    seen.pop_front();
    return v;
  };
  int polls = 0;
  // Returns false six times and ends the loop at the seventh call.
  loop.waitStop = [&](std::chrono::milliseconds) { return ++polls > 6; };
  // An hour never passes in this test, so a pass can come only from the start or a change of
  // session. Alice seen twice gives one pass, the gap gives none, and bob seen twice gives one
  // more.
  loop.tick = 1h;
  loop.poll = 1ms;
  ops::runServiceLoop(s, loop);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"service started", "stack ensured in session 7",
                                                  "stack ensured in session 9", "service stopping"}));

  // With a tick due at every poll, every poll with a session passes.
  std::system(("rm -f '" + agent_ + "/service.log'").c_str());
  // The first look finds nobody, so there is no pass at the start; the two looks at alice give two
  // passes, although her session does not change between them.
  seen = {std::nullopt, kAlice, kAlice, std::nullopt};
  polls = 0;
  loop.waitStop = [&](std::chrono::milliseconds) { return ++polls > 3; };
  loop.tick = 0ms;
  ops::runServiceLoop(s, loop);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"service started", "stack ensured in session 7",
                                                  "stack ensured in session 7", "service stopping"}));
}

TEST_F(Service, InstallWritesLaunchersAndAUnitOnceAndManagesItThroughSystemctl) {
  std::string bin = dir_ + "/bin", units = dir_ + "/units", calls = dir_ + "/calls";
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(units.c_str(), 0755), 0);
  // Records its arguments and succeeds, so the order of calls to systemctl can be compared as a
  // whole at the end.
  write(bin + "/systemctl", "#!/bin/sh\necho \"$*\" >> " + calls + "\n", 0755);
  env::ScopedOverride path("PATH", bin + ":/usr/bin:/bin");
  env::ScopedOverride unitDir("TARVIK_SYSTEMD_UNIT_DIR", units);
  // Nothing ships the launchers: install writes them.
  for (const char* l : {ops::kSessiondLauncher, ops::kServeLauncher, ops::kMeshLauncher})
    ASSERT_EQ(::unlink((agent_ + "/" + l).c_str()), 0);
  // The executable records how a launcher started it.
  write(exe_, "#!/bin/sh\necho \"$* token=$QUORVEL_BETA_TOKEN_FILE\" >> '" + dir_ + "/started'\n", 0755);
  // The executable, the user who must own the files and the topmost folder to judge: the same
  // three things the fixture's guard uses.
  const ops::ServiceInstall how{exe_, ::geteuid(), dir_};
  // Runs one service command and returns its exit code with the first line it printed. Error
  // messages are expected on standard output as well.
  auto run = [&](std::vector<std::string> args) {
    testing::internal::CaptureStdout();
    int code = ops::runService(args, how);
    std::string out = testing::internal::GetCapturedStdout();
    auto lines = util::split(util::trimSpace(out), "\n");
    return std::make_pair(code, lines.empty() ? "" : lines.front());
  };
  EXPECT_EQ(run({}),
            std::make_pair(2, std::string("usage: agent service install|uninstall|start|stop|status|logs|run")));
  EXPECT_EQ(run({"start"}), std::make_pair(1, std::string("start: service TarvikPerimo not installed")));

  // A folder others could change is refused before anything is written.
  ASSERT_EQ(::chmod(agent_.c_str(), 0775), 0);
  EXPECT_EQ(run({"install"}), std::make_pair(1, "install: " + agent_ +
                                                    " is writable by non-admins: the root service refuses to run what "
                                                    "others could change."));
  EXPECT_FALSE(util::fileExists(units + "/TarvikPerimo.service"));
  EXPECT_FALSE(util::fileExists(agent_ + "/" + ops::kSessiondLauncher));
  // The folder's mode is put back so that the refusal above is the only thing in the way of the
  // install that follows.
  ASSERT_EQ(::chmod(agent_.c_str(), 0755), 0);

  EXPECT_EQ(
      run({"install"}),
      std::make_pair(0, std::string("installed: TarvikPerimo (root, auto-start). Start with: agent service start")));
  EXPECT_EQ(run({"install"}),
            std::make_pair(1, std::string("install: service TarvikPerimo already exists (uninstall first)")));
  // The launchers pass the supervision pass's own checks, and the pass runs them.
  for (const char* l : {ops::kSessiondLauncher, ops::kServeLauncher, ops::kMeshLauncher}) {
    struct stat st {};
    ASSERT_EQ(::lstat((agent_ + "/" + l).c_str(), &st), 0) << l;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << l;
    // The launchers are executable and not writable by group or others; a looser mode would make
    // the next supervision pass refuse them.
    EXPECT_EQ(st.st_mode & 0777, 0755u) << l;
    EXPECT_EQ(st.st_uid, ::geteuid()) << l;
  }
  EXPECT_FALSE(ops::unsafeServicePath(exe_, agent_, ::geteuid(), dir_).found());
  {
    ops::StackSupervisor s;
    fakeSupervisor(s);
    s.httpAlive = [](const std::string&) { return false; };
    s.portAlive = [](const std::string&) { return false; };
    // One probe is enough here, since the fake host never comes up.
    s.probes = 1;
    s.spawnStack(kAlice);
    EXPECT_EQ(spawned_.size(), 3u) << util::join(logLines(), "|");
  }
  // Each launcher starts its role with the token file beside the executable.
  std::string home = dir_ + "/home";
  for (const char* l : {ops::kSessiondLauncher, ops::kServeLauncher, ops::kMeshLauncher}) {
    // env -i leaves only HOME and PATH, so the token path that arrives in the recording must have
    // been set by the launcher itself. The home folder does not exist yet, and the launcher has to
    // create the log folder below it.
    std::string cmd = "env -i HOME='" + home + "' PATH=/usr/bin:/bin /bin/sh '" + agent_ + "/" + l + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << l;
  }
  // The entries are appended in the order the launchers ran. mesh-serve gets a lone "-" as an
  // extra argument.
  EXPECT_EQ(util::readFile(dir_ + "/started").value_or(""), "sessiond token=" + agent_ +
                                                                "/.token\nserve token=" + agent_ +
                                                                "/.token\nmesh-serve - token=" + agent_ + "/.token\n");
  EXPECT_TRUE(util::fileExists(home + "/.local/state/tarvik/sessiond.log"));

  std::string unit = util::readFile(units + "/TarvikPerimo.service").value_or("");
  EXPECT_NE(unit.find("\nExecStart=\"" + exe_ + "\" service run\n"), std::string::npos) << unit;
  for (const char* l :
       {"\nRestart=on-failure\n", "\nRestartSec=60\n", "\nKillMode=process\n", "\nWantedBy=multi-user.target\n"})
    EXPECT_NE(unit.find(l), std::string::npos) << l;
  EXPECT_EQ(run({"start"}), std::make_pair(0, std::string("started: TarvikPerimo")));
  // Only the exit code is compared, as the text would be that of systemctl and the fake prints
  // none.
  EXPECT_EQ(run({"status"}).first, 0);
  // The service's own notes, from the supervision pass above.
  auto logs = run({"logs"});
  EXPECT_EQ(logs.first, 0);
  // The agent folder had no token until the supervision pass above made one, so that note is the
  // first line of the log.
  EXPECT_TRUE(logs.second.ends_with("  owner token created (" + agent_ + "/.token)")) << logs.second;
  EXPECT_EQ(run({"stop"}), std::make_pair(0, std::string("stopped: TarvikPerimo")));
  write(agent_ + "/notes.txt", "the user's own\n", 0644);
  // "remove" does the work of "uninstall". It deletes the launchers and the unit but leaves the
  // executable and the user's own files in the folder.
  EXPECT_EQ(run({"remove"}), std::make_pair(0, std::string("removed: TarvikPerimo")));
  for (const char* l : {ops::kSessiondLauncher, ops::kServeLauncher, ops::kMeshLauncher})
    EXPECT_FALSE(util::fileExists(agent_ + "/" + l)) << l;
  EXPECT_TRUE(util::fileExists(agent_ + "/notes.txt"));
  EXPECT_TRUE(util::fileExists(exe_));
  EXPECT_EQ(run({"status"}), std::make_pair(1, std::string("status: service TarvikPerimo not installed")));
  EXPECT_FALSE(util::fileExists(units + "/TarvikPerimo.service"));
  EXPECT_EQ(run({"uninstall"}), std::make_pair(1, std::string("uninstall: service TarvikPerimo not installed")));
  // Install gives the first two calls, then start, status and stop give one each, and removal
  // stops, disables and reloads. The refused install, the second install and the commands without
  // an installed unit never reach systemctl.
  EXPECT_EQ(util::readFile(calls).value_or(""),
            "daemon-reload\nenable TarvikPerimo.service\n--no-block start TarvikPerimo.service\n"
            "status --no-pager TarvikPerimo.service\n"
            "--no-block stop TarvikPerimo.service\n--no-block stop TarvikPerimo.service\n"
            "disable TarvikPerimo.service\ndaemon-reload\n");

  // The dev channel names its own unit and carries its channel, in the unit
  // and in the launchers (which start with the user's environment only).
  env::ScopedOverride dev("TARVIK_CHANNEL", "dev");
  EXPECT_EQ(ops::serviceUnitName(), "TarvikPerimoDev.service");
  auto text = ops::serviceUnitText("/opt/t 100%/agent$x");
  ASSERT_TRUE(text);
  // systemd expands "%" and "$" in this line, so "%" is doubled and "$" is written as \x24.
  EXPECT_NE(text->find("ExecStart=\"/opt/t 100%%/agent\\x24x\" service run\nEnvironment=TARVIK_CHANNEL=dev\n"),
            std::string::npos)
      << *text;
  EXPECT_NE(ops::launcherText(ops::kServeLauncher, "/opt/it's/agent").find("export TARVIK_CHANNEL=dev\n"),
            std::string::npos);
  // Inside single quotes the shell cannot escape a quote, so the text closes the quotes, adds an
  // escaped quote and opens them again.
  EXPECT_NE(ops::launcherText(ops::kServeLauncher, "/opt/it's/agent").find("exec '/opt/it'\\''s/agent' serve >>"),
            std::string::npos);
  // A line break in the path would start a new directive in the unit, so no text is returned.
  EXPECT_FALSE(ops::serviceUnitText("/opt/a\nExecStartPre=/bin/evil"));
}

// systemd itself reads the executable path back as written: "$", "%" and
// blanks in the folder name; paths it would refuse are refused at once.
TEST_F(Service, UnitPathsSurviveSystemdsOwnParser) {
  const std::string analyze = "/usr/bin/systemd-analyze";
  if (::access(analyze.c_str(), X_OK) != 0)
    GTEST_SKIP() << "systemd-analyze is not installed (package systemd; scripts/install-deps.sh installs it)";
  // The name mixes what systemd treats specially: a variable, a percent sign, a doubled dollar, a
  // braced variable and blanks.
  std::string odd = dir_ + "/a $x 100% $$ ${HOME} b";
  ASSERT_EQ(::mkdir(odd.c_str(), 0755), 0);
  write(odd + "/agent", "#!/bin/sh\n", 0755);
  auto text = ops::serviceUnitText(odd + "/agent");
  ASSERT_TRUE(text);
  write(dir_ + "/odd.service", *text, 0644);
  std::string cmd = analyze + " verify '" + dir_ + "/odd.service' > '" + dir_ + "/verify.out' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << *text << util::readFile(dir_ + "/verify.out").value_or("");
  // The output must be empty as well, so that a mere warning fails the test too.
  EXPECT_EQ(util::readFile(dir_ + "/verify.out").value_or(""), "");
  // Quotes and backslashes in the path are refused for a unit, although a launcher text can carry
  // a single quote.
  for (const char* bad : {"/opt/\"q\"/agent", "/opt/it's/agent", "/opt/b\\s/agent"})
    EXPECT_FALSE(ops::serviceUnitText(bad)) << bad;
}

TEST_F(Service, LivenessProbesAnswerOnlyForAListener) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the kernel picks a free one; getsockname below reads it back
  // into the same structure.
  ASSERT_EQ(::bind(fd, (sockaddr*)&sa, sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(fd, (sockaddr*)&sa, &len), 0);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  // Nobody calls accept here: the kernel completes the connection from the listen queue, which is
  // enough for this probe.
  EXPECT_TRUE(ops::tcpAlive(addr));
  // Listening is not answering /health.
  auto t0 = std::chrono::steady_clock::now();
  // The connection opens but no reply ever comes, so the probe must give up on its own time limit.
  EXPECT_FALSE(ops::httpHealthAlive(addr));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ::close(fd);
  EXPECT_FALSE(ops::tcpAlive(addr));
  // An address without a port and one with a host name in place of a numeric address both give a
  // plain false.
  EXPECT_FALSE(ops::tcpAlive("127.0.0.1"));
  EXPECT_FALSE(ops::tcpAlive("localhost:80"));
}

TEST_F(Service, LauncherRunsAsTheUserWithOnlyTheUsersEnvironment) {
  // Checked before the root test below because it has to hold for any caller: an account with uid
  // 0 is refused by a named error.
  EXPECT_EQ(platform::spawnAsUser(platform::UserAccount{0, 0, "root", "/root", "/bin/sh"}, "/bin/true", "/").error(),
            "refusing to spawn as root");
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  auto nobody = platform::lookupUser(65534);
  if (!nobody) GTEST_SKIP() << "no nobody account";
  std::string out = dir_ + "/out";
  ASSERT_EQ(::mkdir(out.c_str(), 0777), 0);
  // mkdir's mode is cut by the umask, so it is set again; the launcher runs as another user and
  // must be able to write here.
  ASSERT_EQ(::chmod(out.c_str(), 0777), 0);
  // mkdtemp creates its folder for the owner alone, and the other user has to pass through it to
  // reach the script and the output.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  write(agent_ + "/launch.sh",
        "id -u > " + out + "/uid.tmp\nid -G >> " + out + "/uid.tmp\npwd >> " + out + "/uid.tmp\nenv | sort > " + out +
            "/env.tmp\nmv " + out + "/env.tmp " + out + "/env\nmv " + out + "/uid.tmp " + out + "/uid\n",
        0644);
  ASSERT_TRUE(platform::spawnAsUser(*nobody, agent_ + "/launch.sh", agent_));
  // The spawn does not wait for the script, so the test polls for up to 500 * 20 ms = 10 s. The
  // script renames the uid file last, so once it appears the env file is complete too.
  for (int i = 0; i < 500 && !util::fileExists(out + "/uid"); ++i) std::this_thread::sleep_for(20ms);
  auto lines = util::split(util::trimSpace(util::readFile(out + "/uid").value_or("")), "\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "65534");
  // id -G prints the groups separated by blanks, so " 0" finds root's group anywhere but in first
  // place; the next check covers a list that is just "0".
  EXPECT_EQ(lines[1].find(" 0"), std::string::npos) << "root's groups kept: " << lines[1];
  EXPECT_NE(lines[1], "0");
  EXPECT_EQ(lines[2], agent_);
  std::string envText = util::readFile(out + "/env").value_or("");
  EXPECT_NE(envText.find("HOME=" + nobody->home + "\n"), std::string::npos) << envText;
  EXPECT_NE(envText.find("USER=" + nobody->name + "\n"), std::string::npos) << envText;
  EXPECT_NE(envText.find("XDG_RUNTIME_DIR=/run/user/65534\n"), std::string::npos) << envText;
  EXPECT_EQ(envText.find("XDG_STATE_HOME="), std::string::npos) << "the service's environment leaked: " << envText;
}

}  // namespace
