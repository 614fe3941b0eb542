// The agent program's start-up, run as a separate process.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <future>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "internal/commonutils/process/command_runner.hpp"
#include "internal/logger/logger.hpp"
#include "remotecontrol/desktop/forwarding_page.hpp"
#include "remotecontrol/desktop/remover_processes.hpp"
#include "testing/fake_program.hpp"
#include "testing/gateway/stand_in_gateway.hpp"
#include "testing/gateway/test_pki.hpp"
#include "testing/process_bus_environment.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"
#include "testing/wedged_x.hpp"
#include "testing/x_server.hpp"

namespace rc::agent {
namespace {

namespace fs = std::filesystem;

const bool kTrustInstalled = testing::InstallTestTrust();

commonutils::process::RunResult RunAgentProcess(const std::vector<std::string>& args, const std::string& program = RCAGENT_PATH,
                                       const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  commonutils::process::RunOptions o;
  o.timeout = 2 * testing::kPatience;  // a whole run of the agent, on a busy machine
  // No real system bus: the login manager of this machine is never asked.
  o.env = {"XDG_CURRENT_DESKTOP=", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/rcagent-test-bus"};
  std::erase_if(o.env, [&](const std::string& fallback) {
    const std::string name = fallback.substr(0, fallback.find('=') + 1);
    return std::ranges::any_of(env, [&](const std::string& e) { return e.starts_with(name); });
  });
  o.env.insert(o.env.end(), env.begin(), env.end());
  return commonutils::process::RunProcess(argv, o);
}

// A headless agent for a session with the gateway at `url`, run in the background through a
// shell that writes its process id into app/pid.
std::future<commonutils::process::RunResult> StartHeadlessAgent(const testing::TempDir& app, const std::string& url,
                                                       std::vector<std::string> env = {},
                                                       std::vector<std::string> wrapper = {}) {
  fs::create_directories(app.path() / "data");
  std::ofstream(app.path() / "data" / "ktqsettings.json")
      << R"({"Key":"K","ClientID":"c7","PrimaryGateway":"localhost","WebsocketUrl":")" << url << R"("})";
  const std::string pidFile = (app.path() / "pid").string(), appPath = app.path().string();
  return std::async(std::launch::async, [pidFile, appPath, env = std::move(env), wrapper = std::move(wrapper)] {
    std::vector<std::string> args = {"-c", "\"$0\" \"$@\" & echo $! > " + pidFile + "; wait $!"};
    args.insert(args.end(), wrapper.begin(), wrapper.end());
    args.insert(args.end(), {RCAGENT_PATH, "-productType=false", "-sessionType=vqm", "-applicationPath=" + appPath});
    return RunAgentProcess(args, "/bin/sh", env);
  });
}

// Runs the agent (the command that follows) in a mount namespace of its own in which root's home is
// `home`, through a copy of the user database bound over the machine's, and root's runtime folder,
// where there is one, is empty: what the agent makes or removes of root's while it acts for root's
// login session (a page, the files an earlier run left) is the test's, never the machine's. The
// program keeps its process: each step execs the next.
std::vector<std::string> WithRootHomeAt(const fs::path& home) {
  fs::create_directories(home);
  const fs::path users = home.parent_path() / "passwd";
  std::ofstream out(users);
  std::istringstream in(testing::ReadAll("/etc/passwd"));
  for (std::string line; std::getline(in, line);) {
    // name:password:uid:gid:gecos:home:shell
    if (line.starts_with("root:")) {
      std::vector<std::string> fields;
      for (std::size_t from = 0;;) {
        const std::size_t colon = line.find(':', from);
        fields.push_back(line.substr(from, colon - from));
        if (colon == std::string::npos) break;
        from = colon + 1;
      }
      if (fields.size() == 7) {
        fields[5] = home.string();
        line = fields[0];
        for (std::size_t i = 1; i < fields.size(); ++i) line += ":" + fields[i];
      }
    }
    out << line << "\n";
  }
  return {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
          "/usr/bin/mount --bind \"$1\" /etc/passwd && "
          "{ [ ! -d /run/user/0 ] || /usr/bin/mount -t tmpfs -o mode=0700 tmpfs /run/user/0; } && "
          "shift && exec \"$@\"",
          "sh", users.string()};
}

pid_t AgentPid(const testing::TempDir& app) { return std::stoi(testing::ReadAll(app.path() / "pid")); }

std::vector<std::string> Lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(Startup, HelpAndBadOptions) {
  auto r = RunAgentProcess({"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("-sessionType string"), std::string::npos);
  EXPECT_EQ(RunAgentProcess({"-nosuchoption"}).status, 2);
  EXPECT_EQ(RunAgentProcess({"-isReboot=2"}).status, 2);
}

TEST(Startup, MissingSettingsEndsTheAgentWithStatusZero) {
  testing::TempDir app;
  auto r = RunAgentProcess({"-productType", "false", "-sessionType", "vqm", "-applicationPath", app.path().string(),
                            "-email", "cust@example.com"});
  EXPECT_EQ(r.status, 0);
  const auto log = Lines(app.path() / "logs" / "ktq.log");
  ASSERT_FALSE(log.empty());
  const std::string digest = logger::Md5Hex("main::");
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (?:[0-9a-f]{32} )?\[.*\])");
  bool banner = false, error = false;
  for (const auto& l : log) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    banner |= l.ends_with(digest + " [" + std::string(47, '=') + "App Start" + std::string(58, '=') + "]");
    error |= l.find(digest + " [ Error reading settings open ") != std::string::npos;
  }
  EXPECT_TRUE(banner);
  EXPECT_TRUE(error);

  const auto audit = Lines(app.path() / "logs" / "quvoKTQSessionAudit.log");
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].substr(20), "[Session Started]");
  EXPECT_EQ(audit[1].substr(20), "[Session initiated by  cust@example.com]");
}

// A desktop session hands the agent the very display and authority file the search finds: that
// is a display found, not an authority error.
TEST(Startup, SearchFindingTheInheritedDisplayIsASuccess) {
  testing::XServer x({.width = 640, .height = 480});
  testing::TempDir app;
  // The probe sees a picture on this server with this file alone. A stand-in answers at once: the
  // agent waits a fixed second for its probe, which a busy machine may not give the real one.
  testing::WriteProgram(app.path() / "bin" / "panelcheck",
                        "[ \"$*\" = '-x " + x.auth_file() + " -d " + x.display() + "' ] && exit 10; exit 20");
  // The process list shows this test's server alone, the way a display manager starts one.
  testing::WriteProgram(app.path() / "fakebin" / "ps", "echo '" + std::to_string(x.pid()) +
                                                           " /usr/lib/xorg/Xorg " + x.display() + " -auth " +
                                                           x.auth_file() + " -nolisten tcp'");
  const std::string path = (app.path() / "fakebin").string() + ":" + std::getenv("PATH");
  const auto r = RunAgentProcess({"-productType", "false", "-sessionType", "vqm", "-applicationPath", app.path().string()},
                                 RCAGENT_PATH, {"PATH=" + path, "DISPLAY=" + x.display(), "XAUTHORITY=" + x.auth_file()});
  EXPECT_EQ(r.status, 0) << r.error;
  const std::string log = testing::ReadAll(app.path() / "logs" / "ktq.log");
  const std::string digest = logger::Md5Hex("main::");
  EXPECT_NE(log.find(digest + " [Display environment has been set]"), std::string::npos) << log;
  EXPECT_EQ(log.find(digest + " [ error setting display environment]"), std::string::npos) << log;
}

TEST(Startup, ReadsSettingsWithoutLoggingSecretsAndStartsANewAuditLog) {
  ASSERT_TRUE(kTrustInstalled);
  testing::TempDir app;
  // The gateway refuses the session key, which ends the session right after the handshake.
  testing::GatewayOptions gwOptions;
  gwOptions.handshake_reply = "DISCONNECTED\nINVALID KEY";
  testing::StandInGateway gateway(gwOptions);
  fs::create_directories(app.path() / "data");
  std::ofstream(app.path() / "data" / "ktqsettings.json")
      << R"({"Key":"SESSIONKEY123","AuthKey":"AUTHKEY456","ClientID":"c7","PrimaryGateway":"gw.example",)"
         R"("Port":443,"WebsocketUrl":")" << gateway.Url() << R"("})";
  const std::vector<std::string> args{"-productType=0", "-sessionType=vqm", "-applicationPath=" + app.path().string()};
  ASSERT_EQ(RunAgentProcess(args).status, 0);
  auto r = RunAgentProcess(args);
  EXPECT_EQ(r.status, 0);
  const std::string log = testing::ReadAll(app.path() / "logs" / "ktq.log");
  EXPECT_NE(log.find(" Settings read {ClientID:c7 PrimaryGateway:gw.example"), std::string::npos);
  EXPECT_NE(log.find(" invalid key  INVALID KEY"), std::string::npos) << log;
  EXPECT_NE(log.find("Exiting agent  defer_Close"), std::string::npos);
  EXPECT_EQ(log.find("SESSIONKEY123"), std::string::npos);
  EXPECT_EQ(log.find("AUTHKEY456"), std::string::npos);
  EXPECT_EQ(Lines(app.path() / "logs" / "quvoKTQSessionAudit.log").size(), 2u) << "one session per audit log";
}

TEST(Startup, HangupEndsTheSessionInOrder) {
  ASSERT_TRUE(kTrustInstalled);
  testing::TempDir app;
  testing::GatewayOptions gwOptions;
  gwOptions.handshake_reply = "SUCCEEDED\nCLIENT_ID c1";
  testing::StandInGateway gateway(gwOptions);
  auto run = StartHeadlessAgent(app, gateway.Url());
  ASSERT_TRUE(gateway.WaitForSessions(1));
  gateway.WaitForMessages(3);
  ASSERT_EQ(::kill(AgentPid(app), SIGHUP), 0);
  const auto r = run.get();
  EXPECT_EQ(r.status, 0) << r.error;
  const std::string log = testing::ReadAll(app.path() / "logs" / "ktq.log");
  EXPECT_NE(log.find(logger::Md5Hex("main::") + " [Exiting agent]"), std::string::npos) << log;
}

// The X server stops answering (here it is stopped) while the user-idle watcher of a granted
// session connects to it: a hangup still ends the agent.
TEST(Startup, HangupEndsTheAgentWhileItsXServerDoesNotAnswer) {
  ASSERT_TRUE(kTrustInstalled);
  testing::XServer x({.width = 640, .height = 480});
  testing::TempDir app;
  testing::GatewayOptions gwOptions;
  gwOptions.handshake_reply =
      "SUCCEEDED\nCLIENT_ID c1\nAPP_SETTINGS {\"enable_idle_time_out\":true,\"idle_time_out_duration\":10,"
      "\"idle_time_out_action\":1,\"notifications\":[]}";
  testing::StandInGateway gateway(gwOptions);
  testing::WriteProgram(app.path() / "fakebin" / "ps", "exit 0");  // the inherited display stays
  testing::ProcessPause pause(x.pid());
  auto run = StartHeadlessAgent(app, gateway.Url(),
                                {"PATH=" + (app.path() / "fakebin").string() + ":" + std::getenv("PATH"),
                                 "DISPLAY=" + x.display(), "XAUTHORITY=" + x.auth_file()});
  ASSERT_TRUE(gateway.WaitForSessions(1));
  const fs::path log = app.path() / "logs" / "ktq.log";
  ASSERT_TRUE(testing::WaitUntil([&] {
    return testing::ReadAll(log).find(" starting Idle Session Handler ") != std::string::npos;
  })) << testing::ReadAll(log);

  ASSERT_EQ(::kill(AgentPid(app), SIGHUP), 0);
  const auto r = run.get();
  EXPECT_FALSE(r.timed_out) << "the agent waited for the X server";
  EXPECT_EQ(r.status, 0) << r.error;
  EXPECT_NE(testing::ReadAll(log).find(logger::Md5Hex("main::") + " [Exiting agent]"), std::string::npos)
      << testing::ReadAll(log);
}

// A UI-mode agent of session type "normal" in its own application folder, with a gateway that
// grants the session.
class NormalSession {
 public:
  NormalSession() : gateway_(Granting()) {
    const fs::path bin = app.path() / ".quvotandor/QuvoTandor/bin";
    fs::create_directories(bin);
    std::ofstream(bin / "Settings.json")
        << R"({"Key":"K","ClientID":"c7","PrimaryGateway":"localhost","WebsocketUrl":")" << gateway_.Url() << R"("})";
  }
  std::vector<std::string> AgentArgs() const {
    return {RCAGENT_PATH, "-productType=true", "-sessionType=normal", "-applicationPath=" + app.path().string()};
  }
  std::string Log() const { return testing::ReadAll(app.path() / ".quvotandor/QuvoTandor/Logs/ktq.log"); }
  bool LogHas(const std::string& values) const {
    return Log().find(logger::Md5Hex("main::") + " [" + values) != std::string::npos;
  }
  // Waits up to 30 s for the agent to log its exit.
  bool Exited() const {
    for (int i = 0; i < 3000; ++i) {
      if (LogHas("Exiting agent]")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  testing::StandInGateway& gateway() { return gateway_; }

  testing::TempDir app;

 private:
  static testing::GatewayOptions Granting() {
    testing::GatewayOptions o;
    o.handshake_reply = "SUCCEEDED\nCLIENT_ID c1";
    return o;
  }
  testing::StandInGateway gateway_;
};

// The UI program starts the agent in session type "normal": when the UI dies, the agent ends.
TEST(Startup, NormalSessionEndsWhenItsParentDies) {
  ASSERT_TRUE(kTrustInstalled);
  NormalSession session;
  const std::string parentPid = (session.app.path() / "parent").string();
  // The stand-in UI: starts the agent and stays until it is killed.
  std::vector<std::string> args{"-c", "echo $$ > " + parentPid + "; \"$0\" \"$@\" & exec sleep 600"};
  for (const auto& a : session.AgentArgs()) args.push_back(a);
  auto run = std::async(std::launch::async, [&] { return RunAgentProcess(args, "/bin/sh"); });
  ASSERT_TRUE(session.gateway().WaitForSessions(1));
  const pid_t parent = std::stoi(testing::ReadAll(parentPid));
  ASSERT_EQ(::kill(parent, SIGKILL), 0);
  EXPECT_TRUE(session.Exited()) << session.Log();
  EXPECT_TRUE(session.LogHas("successfully set up parent death signal]"));
  run.wait();
}

// The UI may end while the agent is still looking for the display, before it has asked for the
// parent-death signal: no hangup will ever come, and the agent ends all the same.
TEST(Startup, NormalSessionEndsWhenItsParentDiedDuringStartUp) {
  ASSERT_TRUE(kTrustInstalled);
  NormalSession session;
  const fs::path& app = session.app.path();
  // The display search lasts until the parent has gone.
  const fs::path searching = app / "searching", parentGone = app / "parent-gone";
  testing::WriteProgram(app / "fakebin" / "ps", "touch '" + searching.string() + "'; while [ ! -e '" +
                                                    parentGone.string() + "' ]; do sleep 0.05; done");
  const fs::path agentPid = app / "agent.pid", endParent = app / "end-parent";
  struct EndAgent {
    fs::path file;
    ~EndAgent() {
      if (const std::string pid = testing::ReadAll(file); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }
  } endAgent{agentPid};
  // The stand-in UI starts the agent and ends once the agent is looking for the display.
  std::vector<std::string> args{"-c", "\"$0\" \"$@\" </dev/null >/dev/null 2>&1 & echo $! > " + agentPid.string() +
                                          "; while [ ! -e '" + endParent.string() + "' ]; do sleep 0.05; done"};
  for (const auto& a : session.AgentArgs()) args.push_back(a);
  auto parent = std::async(std::launch::async, [&] {
    return RunAgentProcess(args, "/bin/sh",
                           {"PATH=" + (app / "fakebin").string() + ":" + std::getenv("PATH"), "DISPLAY=", "XAUTHORITY="});
  });
  for (int i = 0; i < 3000 && !fs::exists(searching); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(searching)) << "the agent never looked for the display";
  std::ofstream(endParent).close();
  const auto parentRun = parent.get();
  ASSERT_EQ(parentRun.status, 0) << parentRun.error;
  std::ofstream(parentGone).close();

  EXPECT_TRUE(session.Exited()) << session.Log();
  EXPECT_TRUE(session.LogHas(" parent process ended before the parent death signal was set "));
}

// The desktop's page opener may stay as long as the browser it started (here it never returns
// when the customer turns viewer): a hangup ends the agent and its wait for the opener, and leaves
// the opener running, as it is the customer's.
TEST(Startup, HangupEndsTheAgentAndLeavesThePageOpenerRunning) {
  ASSERT_TRUE(kTrustInstalled);
  testing::TempDir app;
  testing::GatewayOptions gwOptions;
  gwOptions.handshake_reply = "SUCCEEDED\nCLIENT_ID c1\nAPP_SETTINGS {\"clipboard_settings\":1,\"notifications\":[]}";
  testing::StandInGateway gateway(gwOptions);
  const fs::path opener = app.path() / "opener.pid", page = app.path() / "opener.page";
  testing::WriteProgram(app.path() / "fakebin" / "xdg-open",
                        "echo \"$1\" > " + page.string() + "; echo $$ > " + opener.string() + "; exec sleep 300");
  testing::WriteProgram(app.path() / "fakebin" / "ps", "exit 0");  // no X server: nothing to share
  // The agent, as root, opens the page as the user of the active login session: root's here, on
  // the display the agent was given (one no X server serves).
  auto& bus = testing::ProcessBus();
  ASSERT_TRUE(bus.SystemBusIsPrivate()) << "refusing to run against a real system bus";
  bus.ActivateUser(0, "root", ":58");
  struct EndOpener {
    fs::path file, page;
    ~EndOpener() {
      if (const std::string pid = testing::ReadAll(file); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
      // The forwarding page the opener was given, and its remover, which started with the opener.
      std::error_code ec;
      const fs::path given = testing::ReadAll(page).substr(0, testing::ReadAll(page).find('\n'));
      if (given.is_absolute() && given.parent_path().filename().string().starts_with(desktop::kPageFolderPrefix)) {
        for (const pid_t remover : desktop::RemoversOf(given.parent_path())) ::kill(-remover, SIGKILL);
        fs::remove_all(given.parent_path(), ec);
      }
      testing::ProcessBus().ActivateUser(0, "");
    }
  } endOpener{opener, page};
  auto run = StartHeadlessAgent(app, gateway.Url(),
                                {"PATH=" + (app.path() / "fakebin").string() + ":" + std::getenv("PATH"), "DISPLAY=:58",
                                 "XAUTHORITY=", "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()},
                                WithRootHomeAt(app.path() / "roothome"));
  ASSERT_TRUE(gateway.WaitForSessions(1));
  gateway.WaitForMessages(2);
  gateway.SendText("ACT ROLE_CHANGE TURN_TO VIEWER");
  ASSERT_TRUE(testing::WaitUntil([&] { return !testing::ReadAll(opener).empty(); })) << "the page opener was not started";
  EXPECT_TRUE(testing::ReadAll(page).starts_with((app.path() / "roothome").string() + "/"))
      << "the page lies in the home the test gave root: " << testing::ReadAll(page);

  ASSERT_EQ(::kill(AgentPid(app), SIGHUP), 0);
  const auto r = run.get();
  EXPECT_FALSE(r.timed_out) << "the agent waited for the opener";
  EXPECT_EQ(r.status, 0) << r.error;
  const std::string log = testing::ReadAll(app.path() / "logs" / "ktq.log");
  EXPECT_NE(log.find(logger::Md5Hex("main::") + " [Exiting agent]"), std::string::npos) << log;
  EXPECT_EQ(log.find(logger::Md5Hex("main::") + " [ ending with tasks still running "), std::string::npos)
      << "no task is left waiting for the opener\n" << log;
  EXPECT_EQ(::kill(std::stoi(testing::ReadAll(opener)), 0), 0) << "the opener outlives the agent";
}

}  // namespace
}  // namespace rc::agent
