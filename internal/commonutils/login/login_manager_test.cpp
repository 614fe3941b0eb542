#include "internal/commonutils/login/login_manager.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "testing/child_process.hpp"
#include "testing/dbus_fixture.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace rc::commonutils::login {

namespace {

using testing::DbusFixture;

DbusFixture* g_bus = nullptr;

// A system bus whose daemon is not there.
BusResult NoBus() {
  const std::string saved = ::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
  auto r = SystemBus::Connect();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  return r;
}

class LoginManager : public ::testing::Test {
 protected:
  void SetUp() override {
    g_bus = &testing::ProcessBus();
    ASSERT_TRUE(g_bus->SystemBusIsPrivate()) << "refusing to run against a real system bus";
    g_bus->Reset();
    testing::ProcessLog().Mark();
  }
  DbusFixture& bus() { return *g_bus; }
  std::string Session(const std::string& id, uint32_t uid, const std::string& user, bool active = true) {
    return bus().AddSession(id, "seat0", uid, user, active);
  }
};

TEST_F(LoginManager, ClassifiesSessionTypes) {
  struct Case {
    const char* type;
    const char* expected;
    const char* log;  // values of the expected log line, or "" for none
  };
  const Case cases[] = {
      {"x11", "x11", ""},
      {"tty", "tty", "[ text logins session detected]"},
      {"wayland", "wayland", "[ wayland session detected]"},
      {"mir", "notDetected", "[ unknownsession detected  mir]"},
  };
  int n = 0;
  for (const auto& c : cases) {
    testing::ProcessLog().Mark();
    ++n;
    const auto path = Session("c" + std::to_string(n), 1000 + n, "user" + std::to_string(n));
    bus().SetProperty(path, kSessionIface, "Type", sdbus::Variant(std::string(c.type)));
    EXPECT_EQ(CheckSessionType(), c.expected) << c.type;
    if (*c.log) {
      EXPECT_TRUE(testing::ProcessLog().Has("Commonutilities::CheckSessionType::", c.log)) << testing::ProcessLog().Since();
    } else {
      EXPECT_EQ(testing::ProcessLog().Since().find(logger::Md5Hex("Commonutilities::CheckSessionType::")), std::string::npos);
    }
  }
}

TEST_F(LoginManager, NeutralResultsWithoutSessionOrBus) {
  // The template has no seat at all.
  EXPECT_EQ(CheckSessionType(), "notDetected");
  EXPECT_EQ(GetCurrentsession(), "");
  EXPECT_FALSE(CheckDisplayManager());
  EXPECT_FALSE(GetActiveSessionDisplay().has_value());
  EXPECT_FALSE(ActiveSessionUid().has_value());

  EXPECT_EQ(CheckSessionType(NoBus), "notDetected");
  EXPECT_EQ(GetCurrentsession(NoBus), "");
  EXPECT_FALSE(CheckDisplayManager(NoBus));
  EXPECT_FALSE(PcRestart("Reboot", NoBus));
  LockLogoutActiveUsers("Lock", NoBus);
  EXPECT_EQ(DbusMonitorlogin(NoBus), nullptr);
  EXPECT_FALSE(DbusMonitorSession(true, NoBus).second);
  EXPECT_FALSE(GetActiveSessionDisplay(NoBus).has_value());
}

TEST_F(LoginManager, RepliesOfTheWrongShapeAreFailures) {
  Session("c1", 1000, "alice");
  bus().AddMethod(DbusFixture::kManager, kManagerIface, "GetSeat", "s", "s", "ret = 'seat0'");
  EXPECT_EQ(CheckSessionType(), "notDetected");
  EXPECT_EQ(GetCurrentsession(), "");
  EXPECT_FALSE(CheckDisplayManager());
  bus().Reset();

  Session("c2", 1000, "alice");
  bus().SetProperty("/org/freedesktop/login1/seat/seat0", kSeatIface, "ActiveSession",
                    sdbus::Variant(sdbus::Struct<std::string, std::string>("c2", "/x")));
  EXPECT_EQ(GetActiveSessionDisplay().error(), "Unable to cast into object path");
  EXPECT_EQ(GetCurrentsession(), "");
  bus().SetProperty("/org/freedesktop/login1/seat/seat0", kSeatIface, "ActiveSession",
                    sdbus::Variant(std::string("c2")));
  EXPECT_EQ(GetActiveSessionDisplay().error(), "Unable to get active session");
  EXPECT_EQ(CheckSessionType(), "notDetected");
}

TEST_F(LoginManager, CurrentSessionUserAndGreeter) {
  const auto greeter = Session("c1", 120, "gdm");
  EXPECT_EQ(GetCurrentsession(), "c1");
  EXPECT_FALSE(CheckDisplayManager());
  Session("c2", 1000, "alice");  // becomes the active session
  EXPECT_EQ(GetCurrentsession(), "c2");
  EXPECT_TRUE(CheckDisplayManager());
  const auto uid = ActiveSessionUid();
  ASSERT_TRUE(uid.has_value()) << uid.error();
  EXPECT_EQ(*uid, 1000u);
}

TEST_F(LoginManager, ActiveSessionDisplay) {
  const auto path = Session("c1", 1000, "alice");
  bus().SetProperty(path, kSessionIface, "Display", sdbus::Variant(std::string(":0")));
  EXPECT_EQ(GetActiveSessionDisplay().value(), ":0");
  bus().SetProperty(path, kSessionIface, "Display", sdbus::Variant(std::string(" \":7\" ")));
  EXPECT_EQ(GetActiveSessionDisplay().value(), ":7");
  bus().SetProperty(path, kSessionIface, "Display", sdbus::Variant(std::string("")));
  EXPECT_EQ(GetActiveSessionDisplay().error(), "Empty Display key in dbus is empty");
}

TEST_F(LoginManager, PowerCallsReachTheLoginManager) {
  EXPECT_TRUE(PcRestart("Reboot"));
  const auto calls = bus().MethodCalls(DbusFixture::kManager, "Reboot");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 1u);
  EXPECT_TRUE(calls[0][0].get<bool>());

  bus().AddMethod(DbusFixture::kManager, kManagerIface, "PowerOff", "b", "",
                  "raise dbus.exceptions.DBusException('not allowed', name='org.freedesktop.DBus.Error.AccessDenied')");
  EXPECT_FALSE(PcRestart("PowerOff"));
  EXPECT_TRUE(testing::ProcessLog().Has("Commonutilities::PcRestart::",
                         "[ Unable to PowerOff pc  org.freedesktop.DBus.Error.AccessDenied: not allowed]"))
      << testing::ProcessLog().Since();
  EXPECT_FALSE(PcRestart("No Such Method"));
}

class LockLogout : public LoginManager {
 protected:
  void SetUp() override {
    LoginManager::SetUp();
    a1_ = Session("a1", 1000, "alice");
    a2_ = Session("a2", 1000, "alice");
    b1_ = Session("b1", 1001, "bob");
    c1_ = Session("c1", 1002, "carol", false);  // user state "online"
  }
  size_t Calls(const std::string& path, const char* method) { return bus().MethodCalls(path, method).size(); }
  std::string a1_, a2_, b1_, c1_;
};

TEST_F(LockLogout, LocksEverySessionOfActiveUsersOnly) {
  LockLogoutActiveUsers("Lock");
  EXPECT_EQ(Calls(a1_, "Lock"), 1u);
  EXPECT_EQ(Calls(a2_, "Lock"), 1u);
  EXPECT_EQ(Calls(b1_, "Lock"), 1u);
  EXPECT_EQ(Calls(c1_, "Lock"), 0u);
  EXPECT_TRUE(testing::ProcessLog().Has("Utilites::LockAllActiveUsers::", "[ user is not active  online]")) << testing::ProcessLog().Since();
}

TEST_F(LockLogout, FirstFailingLockEndsTheOperation) {
  bus().AddMethod(a1_, kSessionIface, "Lock", "", "", "raise dbus.exceptions.DBusException('no')");
  LockLogoutActiveUsers("Lock");
  EXPECT_EQ(Calls(a2_, "Lock"), 0u);
  EXPECT_EQ(Calls(b1_, "Lock"), 0u);
}

TEST_F(LockLogout, LogoutKillsSessionLeaders) {
  for (const auto& p : {a1_, a2_, b1_, c1_}) bus().AddMethod(p, kSessionIface, "Kill", "si", "", "");
  LockLogoutActiveUsers("Logout");
  for (const auto& p : {a1_, a2_, b1_}) {
    const auto calls = bus().MethodCalls(p, "Kill");
    ASSERT_EQ(calls.size(), 1u) << p;
    ASSERT_EQ(calls[0].size(), 2u);
    EXPECT_EQ(calls[0][0].get<std::string>(), "leader");
    EXPECT_EQ(calls[0][1].get<int32_t>(), 15);
  }
  EXPECT_EQ(Calls(c1_, "Kill"), 0u);
}

TEST_F(LoginManager, SignalsReachEverySubscriberWithRoomForOne) {
  const auto path = Session("c1", 1000, "alice");
  EXPECT_EQ(DbusMonitorSession(false).first, nullptr);
  auto [session_q, ok] = DbusMonitorSession(true);
  ASSERT_TRUE(ok);
  auto login_q = DbusMonitorlogin();
  ASSERT_NE(login_q, nullptr);

  bus().EmitSignal(path, kSessionIface, "Lock");
  std::stop_source never;
  auto s = session_q->recv(never.get_token());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->interface, kSessionIface);
  EXPECT_EQ(s->member, "Lock");
  EXPECT_EQ(s->path, path);
  auto l = login_q->recv(never.get_token());  // every subscriber sees every signal
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->member, "Lock");

  // Nobody reads: further signals are dropped and method calls still get their replies.
  for (int i = 0; i < 5; ++i) bus().EmitSignal(DbusFixture::kManager, kManagerIface, "SessionNew");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(GetCurrentsession(), "c1");
  EXPECT_EQ(session_q->size(), 1u);
  auto m = session_q->recv(never.get_token());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->member, "SessionNew");
}

TEST_F(LoginManager, SignalsFromPeersNotOwningTheNameAreDropped) {
  const auto path = Session("c1", 1000, "alice");
  auto [q, ok] = DbusMonitorSession(true);
  ASSERT_TRUE(ok);
  auto shared = SharedSystemBus();
  ASSERT_TRUE(shared.has_value());
  // Sent straight to our connection, which match rules cannot keep out.
  bus().EmitForgedSignal(kSessionIface, "Unlock", (*shared)->UniqueName());
  bus().EmitForgedSignal(kSessionIface, "Unlock");
  bus().EmitSignal(path, kSessionIface, "Lock");
  std::stop_source never;
  auto s = q->recv(never.get_token());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->member, "Lock");
  EXPECT_EQ(s->path, path);
}

// The bus daemon restarts (an upgrade of the system's D-Bus): the shared connection is opened
// anew, and those who subscribed on the lost one keep receiving signals.
TEST_F(LoginManager, SubscriptionsOutliveARestartOfTheBus) {
  auto [q, ok] = DbusMonitorSession(true);
  ASSERT_TRUE(ok);
  auto lost = SharedSystemBus();
  ASSERT_TRUE(lost.has_value());
  bus().RestartBus();
  ASSERT_TRUE(testing::WaitUntil([&] { return !(*lost)->Alive(); })) << "the loss of the bus went unnoticed";

  testing::ProcessLog().Mark();
  const auto path = Session("c1", 1000, "alice");
  EXPECT_EQ(GetCurrentsession(), "c1");  // the next use opens the new connection
  EXPECT_TRUE(testing::ProcessLog().Has("SystemBus::SharedSystemBus::", "[ reconnected to the system bus, subscriptions renewed]"))
      << testing::ProcessLog().Since();
  // The members received up to the next "Lock" (other signals of the mock may come first).
  auto untilLock = [&] {
    std::vector<std::string> members;
    while (auto s = q->recv_for(std::stop_token{}, testing::kPatience)) {
      members.push_back(s->member);
      if (s->member == "Lock") {
        EXPECT_EQ(s->path, path);
        break;
      }
    }
    return members;
  };
  bus().EmitSignal(path, kSessionIface, "Lock");
  auto members = untilLock();
  ASSERT_FALSE(members.empty() || members.back() != "Lock") << "the subscription was lost with the old connection";
  // Peers that do not own the name are still kept out on the new connection.
  bus().EmitForgedSignal(kSessionIface, "Unlock");
  bus().EmitSignal(path, kSessionIface, "Lock");
  members = untilLock();
  ASSERT_FALSE(members.empty());
  EXPECT_EQ(members.back(), "Lock");
  EXPECT_EQ(std::count(members.begin(), members.end(), "Unlock"), 0);
}

// Set in the process the next test starts: it holds the address of the bus to read.
constexpr const char* kFreshProcessBus = "RC_TEST_FRESH_PROCESS_BUS";

// Two tasks whose first property reads follow each other with nothing ordering them, as the
// answer to a file offer and the UI's next line can: under the thread sanitizer the second must
// not be taken for racing the first's making of the library's message connection. That
// connection exists once per process, so the reads run in a fresh one: this program, given only
// this test. Each task reads on a bus connection of its own, so that nothing the first does on
// its connection orders the second. Other builds run the same reads and see nothing.
TEST(SystemBus, FirstReadsOfTwoTasksInAFreshProcessAreOrdered) {
  if (const char* address = ::getenv(kFreshProcessBus)) {
    auto bus1 = SystemBus::Connect(address);
    auto bus2 = SystemBus::Connect(address);
    ASSERT_TRUE(bus1 && bus2);
    auto read = [](SystemBus& bus) {
      return bus.GetProperty("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Features");
    };
    // Relaxed: the flag orders nothing for the sanitizer.
    std::atomic<bool> firstDone{false};
    // Optional: an empty Variant is itself a message of the library's connection.
    std::optional<std::expected<sdbus::Variant, std::string>> first, second;
    std::thread later([&] {
      while (!firstDone.load(std::memory_order_relaxed)) std::this_thread::yield();
      second = read(**bus2);
    });
    std::thread earlier([&] {
      first = read(**bus1);
      firstDone.store(true, std::memory_order_relaxed);
    });
    earlier.join();
    later.join();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(*first) << first->error();
    EXPECT_TRUE(*second) << second->error();
    return;
  }
  auto& bus = testing::ProcessBus();
  testing::TempDir dir;
  const std::string log = (dir.path() / "fresh.log").string();
  pid_t child = testing::SpawnChild(
      {"/proc/self/exe", "--gtest_filter=SystemBus.FirstReadsOfTwoTasksInAFreshProcessAreOrdered"},
      {.env = {std::string(kFreshProcessBus) + "=" + bus.address()}, .log_file = log});
  ASSERT_GT(child, 0);
  const int status = testing::WaitChild(child);
  std::stringstream out;
  out << std::ifstream(log).rdbuf();
  EXPECT_EQ(status, 0) << out.str();
  EXPECT_EQ(out.str().find("ThreadSanitizer"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("[  PASSED  ] 1 test"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace rc::commonutils::login
