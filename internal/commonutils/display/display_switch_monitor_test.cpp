#include "internal/commonutils/display/display_switch_monitor.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "testing/dbus_fixture.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"
#include "testing/x_server.hpp"

namespace rc::commonutils::display {

using login::BusResult;
using login::SharedSystemBus;
using login::kSessionIface;

namespace {

using testing::DbusFixture;
using testing::TempDir;
using testing::XServer;

DbusFixture* g_bus = nullptr;
constexpr auto kNever = std::chrono::hours(1);

// Xvfb through a link named Xorg, white root, so that the probe sees a picture.
std::unique_ptr<XServer> StartServer(const TempDir& bin) {
  const auto link = bin.path() / "Xorg";
  if (!std::filesystem::exists(link)) std::filesystem::create_symlink("/usr/bin/Xvfb", link);
  testing::XServerOptions o;
  o.binary = link.string();
  o.width = 320;
  o.height = 240;
  o.extra_args = {"-wr"};
  return std::make_unique<XServer>(o);
}

class DisplaySwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    g_bus = &testing::ProcessBus();
    ASSERT_TRUE(g_bus->SystemBusIsPrivate()) << "refusing to run against a real system bus";
    g_bus->Reset();
    session_ = g_bus->AddSession("c1", "seat0", 1000, "alice", true);
    options_.search.verbosity = 2;
    options_.search.probe_path = PANELCHECK_PATH;
    options_.search.probe_limit = testing::kPatience;
    options_.search.processes.timeout = testing::kPatience;
    options_.search.processes.ps_argv = {"/bin/ps", "--ppid", std::to_string(getpid()), "-o", "pid=,args="};
    options_.search.processes.accepted_owners = [] { return std::set<uid_t>{0}; };
    options_.first_period = kNever;
    options_.delayed_period = kNever;
    options_.fast_period = kNever;
    options_.store = &store_;
  }

  // Waits for the next change report; none when the queue was closed.
  std::optional<bool> NextChange(DisplaySwitchMonitor& m) {
    std::stop_source never;
    return m.changes()->recv(never.get_token());
  }

  // Sends the signal until the monitor reports a change (its subscription starts with its task,
  // so the first signals may come before it listens).
  std::optional<bool> SignalUntilChange(DisplaySwitchMonitor& m, const char* member) {
    std::stop_source never;
    for (int i = 0; i < 300; ++i) {
      g_bus->EmitSignal(session_, kSessionIface, member);
      if (auto v = m.changes()->recv_for(never.get_token(), std::chrono::milliseconds(100))) return v;
      if (m.changes()->closed()) break;
    }
    return std::nullopt;
  }

  TempDir bin_;
  std::string session_;
  DisplayEnvStore store_;
  MonitorOptions options_;
};

TEST_F(DisplaySwitch, SessionSignalsReachTheChangeQueue) {
  auto first = StartServer(bin_);
  g_bus->SetProperty(session_, kSessionIface, "Display", sdbus::Variant(first->display()));
  std::stop_source context;
  auto monitor = MonitorUserGUIAuth(options_, true, context.get_token());

  EXPECT_EQ(SignalUntilChange(*monitor, "Unlock"), std::optional<bool>(true));
  EXPECT_EQ(store_.Get(), (DisplayEnv{first->display(), first->auth_file()}));

  // The user switches: the first server goes away, another one serves the new session.
  first.reset();
  auto second = StartServer(bin_);
  g_bus->SetProperty(session_, kSessionIface, "Display", sdbus::Variant(second->display()));
  EXPECT_EQ(SignalUntilChange(*monitor, "Lock"), std::optional<bool>(true));
  EXPECT_EQ(store_.Get(), (DisplayEnv{second->display(), second->auth_file()}));

  context.request_stop();
  EXPECT_EQ(NextChange(*monitor), std::nullopt);
  EXPECT_TRUE(monitor->changes()->closed());
}

TEST_F(DisplaySwitch, TickerFindsTheDisplayWhenNoneWasSetAtStart) {
  auto server = StartServer(bin_);
  options_.first_period = std::chrono::milliseconds(20);
  std::stop_source context;
  auto monitor = MonitorUserGUIAuth(options_, false, context.get_token());
  EXPECT_EQ(NextChange(*monitor), std::optional<bool>(true));
  EXPECT_EQ(store_.Get(), (DisplayEnv{server->display(), server->auth_file()}));
}

TEST_F(DisplaySwitch, WithoutTheBusTheDelayedTickerStillChecks) {
  auto server = StartServer(bin_);
  options_.bus = [] { return BusResult(std::unexpected("no system bus")); };
  options_.delayed_period = std::chrono::milliseconds(20);
  std::stop_source context;
  auto monitor = MonitorUserGUIAuth(options_, false, context.get_token());
  EXPECT_EQ(NextChange(*monitor), std::optional<bool>(true));
  EXPECT_EQ(store_.Get(), (DisplayEnv{server->display(), server->auth_file()}));
}

TEST_F(DisplaySwitch, LiveCurrentDisplayIsKeptWhenTheSessionHasNoDisplay) {
  auto current = StartServer(bin_);
  auto other = StartServer(bin_);
  g_bus->SetProperty(session_, kSessionIface, "Display", sdbus::Variant(std::string("")));
  store_.Set({current->display(), current->auth_file()});
  // The search would only find the other server.
  options_.search.processes.ps_argv = {"/bin/ps", "-o", "pid=,args=", "-p", std::to_string(other->pid())};
  std::stop_source context;
  auto monitor = MonitorUserGUIAuth(options_, true, context.get_token());
  std::stop_source never;
  // Ten signals spread over the window for a change report, which must not come.
  for (int i = 0; i < 10; ++i) {
    g_bus->EmitSignal(session_, kSessionIface, "Lock");
    EXPECT_EQ(monitor->changes()->recv_for(never.get_token(), testing::kQuietWindow / 10), std::nullopt);
  }
  EXPECT_EQ(store_.Get(), (DisplayEnv{current->display(), current->auth_file()}));

  current.reset();  // once it is gone, the search decides
  EXPECT_EQ(SignalUntilChange(*monitor, "Unlock"), std::optional<bool>(true));
  EXPECT_EQ(store_.Get(), (DisplayEnv{other->display(), other->auth_file()}));
}

// The bus daemon restarts under a running monitor. Once anyone uses the shared bus again (its
// own ticker would, every period), its login signals reach it as before.
TEST_F(DisplaySwitch, SignalsStillReachTheMonitorAfterTheBusRestarts) {
  auto first = StartServer(bin_);
  g_bus->SetProperty(session_, kSessionIface, "Display", sdbus::Variant(first->display()));
  std::stop_source context;
  auto monitor = MonitorUserGUIAuth(options_, true, context.get_token());
  ASSERT_EQ(SignalUntilChange(*monitor, "Unlock"), std::optional<bool>(true));

  auto lost = SharedSystemBus();
  ASSERT_TRUE(lost.has_value());
  g_bus->RestartBus();
  ASSERT_TRUE(testing::WaitUntil([&] { return !(*lost)->Alive(); }));
  session_ = g_bus->AddSession("c1", "seat0", 1000, "alice", true);
  first.reset();
  auto second = StartServer(bin_);
  g_bus->SetProperty(session_, kSessionIface, "Display", sdbus::Variant(second->display()));
  ASSERT_TRUE(SharedSystemBus().has_value());

  EXPECT_EQ(SignalUntilChange(*monitor, "Lock"), std::optional<bool>(true)) << "the monitor went deaf";
  EXPECT_EQ(store_.Get(), (DisplayEnv{second->display(), second->auth_file()}));
}

TEST_F(DisplaySwitch, DestroyingTheMonitorStopsItWhileAChangeWaits) {
  auto server = StartServer(bin_);
  options_.first_period = std::chrono::milliseconds(10);
  std::stop_source context;
  auto monitor = MonitorUserGUIAuth(options_, false, context.get_token());
  auto changes = monitor->changes();
  monitor.reset();  // nobody took the change: the task must still end
  EXPECT_TRUE(changes->closed());
}

}  // namespace
}  // namespace rc::commonutils::display
