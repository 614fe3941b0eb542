// The programs the agent, running as root, starts for the local user work in that user's own
// session: they open the display with an authority the user can read, reach the user's session
// bus, start in the user's home and get nothing of root's environment; and the role-change page
// lies where a browser confined to the user's home (with a /tmp of its own) reads it. The local
// user is one of the test's own, made in this program's private mount namespace.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "internal/commonutils/display/authority_copy.hpp"
#include "internal/commonutils/display/display_env.hpp"
#include "internal/commonutils/process/command_runner.hpp"
#include "remotecontrol/desktop_fixture.hpp"
#include "remotecontrol/desktop/remover_processes.hpp"
#include "testing/child_process.hpp"
#include "testing/fake_program.hpp"
#include "testing/log_capture.hpp"
#include "testing/session_user.hpp"
#include "testing/x_server.hpp"

extern char** environ;

namespace rc::agent {
namespace {

// Root's own session variables, a credential and a locale, as a root shell or a service has them:
// the user's programs must get the locale and none of the rest. Set, with this program's own
// mount namespace, before any thread starts.
const std::string kRootsProxy = "http://svc:proxy-password@proxy.invalid:3128";
const std::string kPrivateMountsRefusal = [] {
  const auto entered = testing::EnterPrivateMounts();
  ::setenv("XDG_RUNTIME_DIR", "/run/user/0", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus", 1);
  ::setenv("HTTPS_PROXY", kRootsProxy.c_str(), 1);
  ::setenv("NO_PROXY", "localhost,127.0.0.1", 1);
  ::setenv("LANG", "C.UTF-8", 1);
  ::setenv("LC_MESSAGES", "C.UTF-8", 1);
  return entered ? std::string() : entered.error();
}();

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// What the program reports on itself into `<out>` (identity, working folder, whether the display
// and the session bus let it in, its authority file's and that file's folder's modes and owners)
// and `<out>.env` (its environment, sorted).
std::string SessionReporter(const fs::path& out) {
  const std::string o = "'" + out.string() + "'";
  return "{ /usr/bin/id -u; /bin/pwd\n"
         "if /usr/bin/xdpyinfo >/dev/null 2>&1; then echo 'display opened'; else echo 'display refused'; fi\n"
         "if /usr/bin/dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
         "org.freedesktop.DBus.GetId >/dev/null 2>&1; then echo 'session bus answered'; else echo 'session bus refused'; fi\n"
         "/usr/bin/stat -c '%a %U' \"$XAUTHORITY\" \"$(/usr/bin/dirname \"$XAUTHORITY\")\"; } > " + o + ".tmp\n"
         "/usr/bin/tr '\\0' '\\n' < /proc/$$/environ | LC_ALL=C /usr/bin/sort > " + o + ".env\n"
         "/bin/mv " + o + ".tmp " + o;
}

// The cookie of `display` in the authority file `file`, in hexadecimal, as xauth lists it.
std::string CookieHex(const std::string& file, const std::string& display) {
  commonutils::process::RunOptions o;
  o.timeout = testing::kPatience;
  const auto listed = commonutils::process::RunProcess({"/usr/bin/xauth", "-f", file, "list", display}, o);
  std::istringstream words(listed.output);
  std::string word, last;
  while (words >> word) last = word;
  return last;
}

// The entries of `dir` whose names begin with `prefix`.
std::vector<std::string> EntriesStartingWith(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path().string());
  return found;
}

// The value of XAUTHORITY in a report's environment file, "" when it holds none.
std::string ReportedAuthority(const fs::path& report) {
  for (const auto& line : SplitLines(testing::ReadAll(report.string() + ".env")))
    if (line.starts_with("XAUTHORITY=")) return line.substr(std::strlen("XAUTHORITY="));
  return "";
}

constexpr uid_t kNobody = 65534;

// A desktop whose X server, like many a display manager's, was started with an authority file
// that only root can read, and the test's own user as the user of the active login session, with
// its session bus running. The agent works from a folder only root can enter.
class SessionOfUser : public Desktop {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the agent must run as root here";
    if (!kPrivateMountsRefusal.empty()) GTEST_SKIP() << "no mount namespace of the test's own: " << kPrivateMountsRefusal;
    auto made = testing::SessionUser::Make();
    if (!made) GTEST_SKIP() << "no user of the test's own: " << made.error();
    user = std::move(*made);
    ASSERT_TRUE(user->StartSessionBus());
    xvfb = std::make_unique<testing::XServer>(testing::XServerOptions{.extra_args = {"-noreset"}});
    ASSERT_EQ(::chmod(xvfb->auth_file().c_str(), 0600), 0);
    commonutils::display::ProcessDisplayEnv().Set({xvfb->display(), xvfb->auth_file()});
    cookie = CookieHex(xvfb->auth_file(), xvfb->display());
    ASSERT_FALSE(cookie.empty());
    ActivateLocalUser(user->uid(), user->name(), xvfb->display());

    OpenToOthers(dir.path());
    fs::create_directories(reports);
    fs::permissions(reports, fs::perms::all | fs::perms::sticky_bit);
    fs::create_directories(rootsOnly);
    fs::permissions(rootsOnly, fs::perms::owner_all);
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    workingFolder = cwd;
    ASSERT_EQ(::chdir(rootsOnly.c_str()), 0);
  }

  void TearDown() override {
    Desktop::TearDown();
    if (!workingFolder.empty()) {
      EXPECT_EQ(::chdir(workingFolder.c_str()), 0);
    }
    if (user) ActivateLocalUser(0, "root");
    user.reset();
  }

  // Adds the display's cookie to the authority file `file` of the user's.
  void GiveUserCookie(const fs::path& file) {
    ASSERT_EQ(user->Run({"/usr/bin/xauth", "-q", "-f", file.string(), "add", xvfb->display(), ".", cookie}), 0);
  }

  // What a program of the user's session is given: the user's names, home and shell, the agent's
  // search path and locale, the user's own runtime folder and bus, and the display.
  std::vector<std::string> SessionEnvironment() const {
    std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (user->runtime() / "bus").string(),
                                    "DISPLAY=" + xvfb->display(),
                                    "HOME=" + user->home().string(),
                                    "LOGNAME=" + user->name(),
                                    "SHELL=/bin/sh",
                                    "USER=" + user->name(),
                                    "XDG_RUNTIME_DIR=" + user->runtime().string()};
    for (char** e = environ; e && *e; ++e) {
      const std::string entry = *e;
      if (entry.starts_with("PATH=") || entry.starts_with("LANG=") || entry.starts_with("LC_")) env.push_back(entry);
    }
    std::sort(env.begin(), env.end());
    return env;
  }

  testing::TempDir dir;
  const fs::path reports = dir.path() / "reports";
  const fs::path rootsOnly = dir.path() / "roots-only";
  std::string workingFolder;
  std::unique_ptr<testing::SessionUser> user;
  std::string cookie;
};

// Each program the agent opens for the local user (a page, a desktop tool) opens the display with
// an authority the user can read, never the X server's own file while that is root's: the
// session's own (in the home, or named only by the session's environment), or else a copy of the
// display's entry in a private folder of the user's, removed once the program no longer needs it. It calls the user's session
// bus, starts in the user's home, and has none of root's environment beyond the search path and
// the locale.
TEST_F(SessionOfUser, ProgramsOpenTheDisplayAndTheSessionBusOfTheUser) {
  const fs::path page = reports / "page", tool = reports / "tool";
  tools.xdg_open = testing::WriteProgram(dir.path() / "xdg-open", SessionReporter(page)).string();
  testing::WriteProgram(FakeBin() / "gnome-system-monitor", SessionReporter(tool));
  StartUiSession(kGranted, true);
  ASSERT_TRUE(ui->WaitForMessage("sessionStatus disablefiletransfer")) << "the handshake is over";
  const std::string sessionFile = (user->runtime() / "xauth_session").string();
  const std::string id = std::to_string(user->uid());

  const std::string users = "700 " + user->name();
  const std::string othersFile = (dir.path() / "others-xauthority").string();
  commonutils::process::RunOptions patient;
  patient.timeout = testing::kPatience;
  // A process of another user's, stopped when the test ends.
  struct Child {
    pid_t pid = -1;
    ~Child() {
      if (pid > 0) testing::StopChild(pid);
    }
  } others;
  const struct {
    const char* what;
    std::function<void()> arrange;
    std::string authority;  // the file the programs must get; empty: a copy
    std::string folder;     // its folder's mode and owner
  } cases[] = {
      {"the user's ~/.Xauthority", [&] { GiveUserCookie(user->home() / ".Xauthority"); },
       (user->home() / ".Xauthority").string(), users},
      {"the cookie only in the session's environment",
       [&] {
         fs::remove(user->home() / ".Xauthority");
         GiveUserCookie(sessionFile);
         const pid_t session =
             user->Start({"/bin/sleep", "600"}, {"DISPLAY=" + xvfb->display(), "XAUTHORITY=" + sessionFile});
         ASSERT_GT(session, 0);
         // Once it runs the session's program, with the session's environment.
         ASSERT_TRUE(WaitUntil([&] {
           return testing::ReadAll("/proc/" + std::to_string(session) + "/environ").find("XAUTHORITY=" + sessionFile) !=
                  std::string::npos;
         }));
       },
       sessionFile, users},
      {"no authority of the user's", [&] { fs::remove(sessionFile); }, "", users},
      // Candidates are read with the user's rights: one the user cannot read is never handed.
      {"the X server's own file, root's, named by a process of the user's",
       [&] {
         const pid_t session = user->Start({"/bin/sleep", "600"},
                                           {"DISPLAY=" + xvfb->display(), "XAUTHORITY=" + xvfb->auth_file()});
         ASSERT_GT(session, 0);
         ASSERT_TRUE(WaitUntil([&] {
           return testing::ReadAll("/proc/" + std::to_string(session) + "/environ")
                      .find("XAUTHORITY=" + xvfb->auth_file()) != std::string::npos;
         }));
       },
       "", users},
      // Only the user's own processes name the user's authority: another user's file, however
      // readable, is not the user's.
      {"a file with the cookie named by another user's process",
       [&] {
         ASSERT_EQ(commonutils::process::RunProcess({"/usr/bin/xauth", "-q", "-f", othersFile, "add", xvfb->display(), ".", cookie},
                                           patient)
                       .status,
                   0);
         ASSERT_EQ(::chown(othersFile.c_str(), kNobody, kNobody), 0);
         ASSERT_EQ(::chmod(othersFile.c_str(), 0644), 0);
         others.pid = testing::SpawnChild({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                           "/bin/sleep", "600"},
                                          {.env = {"DISPLAY=" + xvfb->display(), "XAUTHORITY=" + othersFile}});
         ASSERT_GT(others.pid, 0);
         ASSERT_TRUE(WaitUntil([&] {
           struct stat st {};
           return ::stat(("/proc/" + std::to_string(others.pid)).c_str(), &st) == 0 && st.st_uid == kNobody &&
                  testing::ReadAll("/proc/" + std::to_string(others.pid) + "/environ").find("XAUTHORITY=" + othersFile) !=
                      std::string::npos;
         }));
       },
       "", users},
      {"the X server's own file, when it is the user's",
       [&] {
         ASSERT_EQ(::chown(xvfb->auth_file().c_str(), user->uid(), user->gid()), 0);
         fs::permissions(fs::path(xvfb->auth_file()).parent_path(), fs::perms::others_exec, fs::perm_options::add);
       },
       xvfb->auth_file(), "701 root"},
      // The user's own server, which the agent serves through its own copy of the cookie: the
      // programs still get the file the server named.
      {"the user's own X server's file, the agent holding a copy of its own",
       [&] {
         const auto served = commonutils::display::AgentsAuthority(
             {xvfb->display(), xvfb->auth_file(), static_cast<uid_t>(user->uid()), static_cast<gid_t>(user->gid())});
         ASSERT_TRUE(served.has_value()) << served.error();
         ASSERT_NE(served->xauthority, xvfb->auth_file());
         commonutils::display::ProcessDisplayEnv().Set(*served);
       },
       xvfb->auth_file(), "701 root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    for (const auto& report : {page, tool}) {
      fs::remove(report);
      fs::remove(report.string() + ".env");
    }
    ASSERT_TRUE(ui->SendBlock("buttonClicked settings"));
    gateway->SendText("FWD QUICK_LAUNCH v1 QO_SYSTEM_MONITOR");
    for (const auto& [what, report] : {std::pair{"page opener", page}, std::pair{"quick-launch tool", tool}}) {
      SCOPED_TRACE(what);
      ASSERT_TRUE(WaitUntil([&] { return fs::exists(report); }));
      EXPECT_EQ(SplitLines(testing::ReadAll(report)),
                (std::vector<std::string>{id, user->home().string(), "display opened", "session bus answered",
                                          "600 " + user->name(), c.folder}));
      auto env = SplitLines(testing::ReadAll(report.string() + ".env"));
      const auto authority = std::find_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("XAUTHORITY="); });
      ASSERT_NE(authority, env.end());
      const std::string given = authority->substr(std::strlen("XAUTHORITY="));
      env.erase(authority);
      EXPECT_EQ(env, SessionEnvironment());
      if (c.authority != xvfb->auth_file()) {
        EXPECT_NE(given, xvfb->auth_file()) << "never the X server's own file";
      }
      if (!c.authority.empty()) {
        EXPECT_EQ(given, c.authority);
      } else {
        EXPECT_TRUE(given.starts_with(user->runtime().string() + "/")) << given;
        EXPECT_TRUE(WaitUntil([&] { return !fs::exists(given); })) << "the copy goes once its program ended";
      }
    }
  }
  gateway->SendText("STOPMEET");
  ASSERT_EQ(WaitForExit(), "defer_Close");
}

// The role-change page lies in a private folder of the user's, not hidden, in the user's home:
// a browser confined to the home, with a /tmp of its own, reads it; no other user can. It stays
// while its time runs after the opener ended, since an opener that hands the page to a browser
// already running ends at once.
TEST_F(SessionOfUser, RoleChangePageIsWhereAConfinedBrowserReadsIt) {
  const fs::path handed = reports / "handed";
  tools.xdg_open = testing::WriteProgram(dir.path() / "xdg-open",
                                         "printf '%s' \"$1\" > '" + handed.string() + ".tmp' && /bin/mv '" +
                                             handed.string() + ".tmp' '" + handed.string() + "'")
                       .string();
  webServerName = "portal.example.invalid";
  testing::LogCapture log;
  AgentTiming timing = Fast();
  timing.userFilesKept = std::chrono::minutes(10);
  auto& gw = Granted(timing);
  gw.SendText("ACT ROLE_CHANGE TURN_TO VIEWER");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(handed); })) << "the page opener was not started";
  const fs::path pagePath = testing::ReadAll(handed);
  const fs::path folder = pagePath.parent_path();
  EXPECT_EQ(folder.parent_path(), user->home()) << pagePath;
  EXPECT_FALSE(folder.filename().string().starts_with(".")) << "not hidden: " << pagePath;

  // Read as the user from a mount namespace whose /tmp is a new, empty one.
  const auto readConfined = [&](const std::vector<std::string>& as) {
    std::vector<std::string> argv = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                                     "/bin/mount -t tmpfs tmpfs /tmp && exec \"$@\"", "confined"};
    argv.insert(argv.end(), as.begin(), as.end());
    argv.insert(argv.end(), {"/bin/cat", pagePath.string()});
    commonutils::process::RunOptions o;
    o.timeout = testing::kPatience;
    return commonutils::process::RunProcess(argv, o);
  };
  const auto read = readConfined(user->As());
  EXPECT_EQ(read.status, 0) << read.error;
  EXPECT_NE(read.output.find("Https://portal.example.invalid/tandor-swap?key="), std::string::npos) << read.output;
  const auto other = readConfined({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_NE(other.status, 0) << "another user reads the page: " << other.output;

  // Another agent's remover on the machine, which this test must leave alone.
  const auto decoy = commonutils::process::StartProcess(
      {"/bin/sh", "-c", "/bin/sleep 600; :", desktop::kRemoverName, "1", "0", "0.000", "0",
       (dir.path() / "quvotandor-page.elsewhere").string()});
  ASSERT_TRUE(decoy) << decoy.error();
  struct EndDecoy {
    pid_t pid;
    ~EndDecoy() {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } endDecoy{*decoy};

  // The opener has ended; its page stays while the user's remover waits.
  ASSERT_TRUE(WaitUntil([&] { return log.Has("RemoteControlAgent::handleUrl::", "[ url launched]"); })) << log.Since();
  std::vector<pid_t> removers;
  ASSERT_TRUE(WaitUntil([&] { return !(removers = desktop::RemoversOf(folder, ::getpid())).empty(); }));
  EXPECT_TRUE(fs::exists(pagePath)) << "the page went as soon as its opener ended";
  for (const pid_t remover : removers) ::kill(-remover, SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return desktop::RemoversOf(folder, ::getpid()).empty(); }));
  EXPECT_TRUE(testing::ProcessRuns(*decoy)) << "a remover the test did not start was ended";
  gw.SendText("STOPMEET");
  ASSERT_EQ(WaitForExit(), "defer_Close");
}

// At its start the agent removes, with the user's rights, the folders of handed files an earlier
// run left whose time has passed: a page's once its read time and the kept time have passed since
// it was made, a copy of the authority's once the kept time has passed and no process of the user
// names it. A folder whose remover still runs is left to it; nothing that is not such a folder of
// the user's is touched, and no link in one is followed.
TEST_F(SessionOfUser, FilesLeftByAnEarlierRunGoOnceTheirTimeHasPassed) {
  const fs::path pages = dir.path() / "pages";
  fs::create_directories(pages);
  fs::permissions(pages, fs::perms::all | fs::perms::sticky_bit);
  pageRoot = pages.string();
  const fs::path target = rootsOnly / "target";
  testing::WriteAll(target, "root's\n");
  const fs::path home = user->home(), runtime = user->runtime();
  enum Owner { kUser, kRoot };
  const struct {
    fs::path folder;
    bool old;
    Owner owner;
    fs::perms mode;
    bool goes;
  } cases[] = {
      {home / "quvotandor-page.old", true, kUser, fs::perms::owner_all, true},
      {home / "quvotandor-page.fresh", false, kUser, fs::perms::owner_all, false},
      {runtime / "quvotandor-xauth.old", true, kUser, fs::perms::owner_all, true},
      {runtime / "quvotandor-xauth.named", true, kUser, fs::perms::owner_all, false},
      {runtime / "quvotandor-xauth.waited", true, kUser, fs::perms::owner_all, false},
      {home / "quvotandor-xauth.named-by-another-user", true, kUser, fs::perms::owner_all, true},
      {pages / "quvotandor-page.old", true, kUser, fs::perms::owner_all, true},
      // Another user's, even where the user could empty and remove it.
      {home / "quvotandor-page.roots", true, kRoot, fs::perms::all, false},
      {home / "quvotandor-other.old", true, kUser, fs::perms::owner_all, false},
      // Only root could empty it.
      {home / "quvotandor-page.unwritable", true, kUser, fs::perms::owner_read | fs::perms::owner_exec, false},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.folder);
    testing::WriteAll(c.folder / "handed", "secret\n");
    fs::create_symlink(target, c.folder / "link");
    const uid_t uid = c.owner == kUser ? user->uid() : 0;
    const gid_t gid = c.owner == kUser ? user->gid() : 0;
    for (const auto& path : {c.folder / "handed", c.folder})
      ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
    ASSERT_EQ(::lchown((c.folder / "link").c_str(), uid, gid), 0);
    fs::permissions(c.folder, c.mode);
    if (c.old) fs::last_write_time(c.folder, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  // A program of the user's that still uses its copy, the remover of another, and a process of
  // another user naming a copy it has nothing to do with.
  // Once `pid` runs `program` itself (not the helpers that start it as the user), with `text` in
  // its arguments or environment.
  const auto runs = [&](pid_t pid, const std::string& program, const std::string& text) {
    return WaitUntil([&] {
      const std::string cmdline = testing::ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
      const std::string all = cmdline + testing::ReadAll("/proc/" + std::to_string(pid) + "/environ");
      return cmdline.starts_with(program + '\0') && all.find(text) != std::string::npos;
    });
  };
  const std::string named = (runtime / "quvotandor-xauth.named" / "handed").string();
  const pid_t program = user->Start({"/bin/sleep", "600"}, {"XAUTHORITY=" + named});
  ASSERT_TRUE(runs(program, "/bin/sleep", "XAUTHORITY=" + named));
  const std::string waited = (runtime / "quvotandor-xauth.waited").string();
  const pid_t remover =
      user->Start({"/bin/sh", "-c", "/bin/sleep 600; :", desktop::kRemoverName, "1", "0", "0.000", "0", waited});
  ASSERT_TRUE(runs(remover, "/bin/sh", waited));
  const std::string others = (home / "quvotandor-xauth.named-by-another-user" / "handed").string();
  const auto another = commonutils::process::StartProcess({"/bin/sleep", "600"}, {"XAUTHORITY=" + others});
  ASSERT_TRUE(another) << another.error();
  struct EndAnother {
    pid_t pid;
    ~EndAnother() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } endAnother{*another};
  ASSERT_TRUE(runs(*another, "/bin/sleep", "XAUTHORITY=" + others));

  AgentTiming timing = Fast();
  timing.removeLeftFiles = true;
  timing.userFilesKept = std::chrono::minutes(10);
  // Once the gateway sees the agent, its start is over.
  auto& gw = Granted(timing);
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(c.folder), !c.goes) << c.folder;
  }
  EXPECT_EQ(testing::ReadAll(target), "root's\n");
  gw.SendText("STOPMEET");
  ASSERT_EQ(WaitForExit(), "defer_Close");
}

// The display is another user's (its X server and authority file are that user's) while the
// login manager names the test's user as the one active on seat0, with its session on another
// display or on none, and the user holds no cookie of the display: nothing is started for the
// user (settings page, quick-launch tool, role-change page), no copy of the display's cookie and
// no page are made for it, and the log says why, naming the user and both displays.
TEST_F(SessionOfUser, NothingStartsForTheUserWhenItsSessionIsNotOnTheDisplay) {
  const fs::path page = reports / "page", tool = reports / "tool";
  tools.xdg_open = testing::WriteProgram(dir.path() / "xdg-open", SessionReporter(page)).string();
  testing::WriteProgram(FakeBin() / "gnome-system-monitor", SessionReporter(tool));
  webServerName = "portal.example.invalid";
  // User A's display: A owns the server's authority file and may read it.
  ASSERT_EQ(::chown(xvfb->auth_file().c_str(), kNobody, kNobody), 0);
  fs::permissions(fs::path(xvfb->auth_file()).parent_path(), fs::perms::others_exec, fs::perm_options::add);
  commonutils::display::ProcessDisplayEnv().Set({xvfb->display(), xvfb->auth_file(), kNobody, kNobody});
  const std::string elsewhere = ":" + std::to_string(xvfb->number() + 5);
  const std::string refused = "not started for the desktop user " + user->name() + ": ";
  const struct {
    const char* what;
    std::string session;  // the display the login manager names for the user's session
    std::string why;
  } cases[] = {
      {"its session on another display", elsewhere,
       refused + "its session is on display " + elsewhere + ", the display served is " + xvfb->display()},
      {"its session on no display", "",
       refused + "its session names no display and the user holds no cookie of the display served " + xvfb->display()},
  };
  testing::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ActivateLocalUser(user->uid(), user->name(), c.session);
    ui.reset();
    StartUiSession(kGranted, true);
    ASSERT_TRUE(ui->WaitForMessage("sessionStatus disablefiletransfer")) << "the handshake is over";
    log.Mark();
    ASSERT_TRUE(ui->SendBlock("buttonClicked settings"));
    gateway->SendText("FWD QUICK_LAUNCH v1 QO_SYSTEM_MONITOR");
    ASSERT_TRUE(WaitUntil([&] {
      return log.Has("RemoteControlAgent::handleUrl::", "[ error launching url  " + c.why + "]") &&
             log.Has("remoteControlAgent::handleQuickLaunch::", "[ error launching application  " + c.why + "]");
    })) << log.Since();
    log.Mark();
    gateway->SendText("ACT ROLE_CHANGE TURN_TO VIEWER");
    ASSERT_TRUE(WaitUntil([&] {
      return log.Has("RemoteControlAgent::handleUrl::", "[ error launching url  " + c.why + "]");
    })) << log.Since();
    ASSERT_TRUE(WaitForExit().has_value()) << "the role change ends the session";
    EXPECT_FALSE(fs::exists(page)) << "a page opener ran";
    EXPECT_FALSE(fs::exists(tool)) << "a tool ran";
    for (const auto& folder : {user->runtime(), user->home(), app.path()}) {
      EXPECT_EQ(EntriesStartingWith(folder, "quvotandor-"), std::vector<std::string>{})
          << "a copy of the cookie or a page for the user in " << folder;
    }
    agent.reset();
  }
}

// A copy of the display's cookie that the agent made for one program, named by that program (a
// process of the user's), is not the user's own authority: the next program gets a copy of its
// own, and once the user's session names no display, the copy does not admit the user's programs.
TEST_F(SessionOfUser, ACopyTheAgentMadeIsNotTheUsersOwnAuthority) {
  const fs::path page = reports / "page", tool = reports / "tool";
  tools.xdg_open = testing::WriteProgram(dir.path() / "xdg-open", SessionReporter(page)).string();
  // The terminal reports and stays until the test lets it end, holding its copy.
  const fs::path release = reports / "release";
  testing::WriteProgram(FakeBin() / "gnome-terminal",
                        SessionReporter(tool) + "\ni=0; while [ ! -e '" + release.string() +
                            "' ] && [ $i -lt 6000 ]; do sleep 0.05; i=$((i+1)); done");
  struct Release {
    fs::path file;
    ~Release() { std::ofstream(file) << ""; }
  } releaseAtEnd{release};
  StartUiSession(kGranted, true);
  ASSERT_TRUE(ui->WaitForMessage("sessionStatus disablefiletransfer")) << "the handshake is over";
  gateway->SendText("FWD QUICK_LAUNCH v1 QO_SYSTEM_TERMINAL");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(tool); }));
  const std::string first = ReportedAuthority(tool);
  ASSERT_TRUE(first.starts_with(user->runtime().string() + "/quvotandor-xauth.")) << "a copy: " << first;

  ASSERT_TRUE(ui->SendBlock("buttonClicked settings"));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(page); }));
  const std::string second = ReportedAuthority(page);
  EXPECT_TRUE(second.starts_with(user->runtime().string() + "/quvotandor-xauth.")) << "a copy: " << second;
  EXPECT_NE(second, first) << "the terminal's copy was taken for the user's own";

  ActivateLocalUser(user->uid(), user->name(), "");
  fs::remove(page);
  testing::LogCapture log;
  log.Mark();
  ASSERT_TRUE(ui->SendBlock("buttonClicked settings"));
  const std::string why = "not started for the desktop user " + user->name() +
                          ": its session names no display and the user holds no cookie of the display served " +
                          xvfb->display();
  ASSERT_TRUE(WaitUntil([&] { return log.Has("RemoteControlAgent::handleUrl::", "[ error launching url  " + why + "]"); }))
      << log.Since();
  EXPECT_FALSE(fs::exists(page)) << "a page opener ran";
  EXPECT_TRUE(fs::exists(first)) << "the terminal's copy stays while the terminal runs";
  gateway->SendText("STOPMEET");
  ASSERT_EQ(WaitForExit(), "defer_Close");
}

// The X server's authority file is read with the rights of the server's owner when that is not
// root: a user's own server that names a file only root can read gets no cookie from it for the
// desktop user's program, and no copy is made.
TEST_F(SessionOfUser, TheDisplaysAuthorityIsReadWithTheRightsOfItsServersOwner) {
  const fs::path tool = reports / "tool";
  testing::WriteProgram(FakeBin() / "gnome-system-monitor", SessionReporter(tool));
  // The server is the user's own; its authority file (root's, 0600) is one the user cannot read.
  commonutils::display::ProcessDisplayEnv().Set({xvfb->display(), xvfb->auth_file(), user->uid(), user->gid()});
  fs::permissions(fs::path(xvfb->auth_file()).parent_path(), fs::perms::others_exec, fs::perm_options::add);
  StartUiSession(kGranted, true);
  ASSERT_TRUE(ui->WaitForMessage("sessionStatus disablefiletransfer")) << "the handshake is over";
  gateway->SendText("FWD QUICK_LAUNCH v1 QO_SYSTEM_MONITOR");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(tool); }));
  const auto report = SplitLines(testing::ReadAll(tool));
  ASSERT_GE(report.size(), 3u);
  EXPECT_EQ(report[2], "display refused") << "the program was given the cookie of a file its user cannot read";
  EXPECT_EQ(ReportedAuthority(tool), "");
  EXPECT_EQ(EntriesStartingWith(user->runtime(), "quvotandor-"), std::vector<std::string>{});
  EXPECT_EQ(EntriesStartingWith(user->home(), "quvotandor-"), std::vector<std::string>{});
  gateway->SendText("STOPMEET");
  ASSERT_EQ(WaitForExit(), "defer_Close");
}

}  // namespace
}  // namespace rc::agent
