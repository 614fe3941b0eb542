/*
 * Runs a private bus daemon of system type in a temp folder, with a policy that allows everything.
 * A dbusmock process takes the login1 name from the logind template. The constructor writes the
 * config, starts the daemon, reads its address from a pipe, then starts the mock and waits for it
 * to own its name. control_ talks to the mock, and forger_ sends signals that do not come from it.
 * Teardown and RestartBus stop the mock, drop both connections, then stop the daemon, while
 * ProcessBus shares one exported instance per process.
 */
#include "testing/dbus_fixture.hpp"

#include "testing/child_process.hpp"
#include "testing/wait.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

namespace rc::testing {

namespace {

constexpr const char* kLogin1 = "org.freedesktop.login1";
constexpr const char* kMockIface = "org.freedesktop.DBus.Mock";

}  // namespace

DbusFixture::DbusFixture() {
  const auto config = dir_.path() / "system.conf";
  // The bus listens on a socket inside the temp folder, so each fixture gets its own address.
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" << (dir_.path() / "system_bus_socket").string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
)";
  // The daemon must come first, because the mock is told to use address_.
  StartDaemon();
  StartMock();
}

void DbusFixture::StartDaemon() {
  int fds[2];
  // Both pipe ends are close-on-exec; only the dup onto the child's stdout survives into the
  // daemon.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const std::string log = (dir_.path() / "bus.log").string();
  daemon_ = SpawnChild({"/usr/bin/dbus-daemon", "--config-file=" + (dir_.path() / "system.conf").string(), "--nofork",
                        "--nopidfile", "--print-address=1"},
                       {.stdout_fd = fds[1], .log_file = log});
  ::close(fds[1]);
  // Closing the write end in the parent lets a read see end of file once the daemon exits.
  if (daemon_ < 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot run dbus-daemon");
  }
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // Reading continues until the first newline, the deadline, or end of file.
  while (std::chrono::steady_clock::now() < deadline && got.find('\n') == std::string::npos) {
    pollfd p{fds[0], POLLIN, 0};
    // A poll timeout or interruption just tries again until the deadline.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (got.find('\n') == std::string::npos) {
    StopChild(daemon_);
    throw std::runtime_error("dbus-daemon did not start");
  }
  // Without the daemon's id, so that the address stays good for a restarted daemon.
  address_ = got.substr(0, std::min(got.find('\n'), got.find(",guid=")));
  // The connection is opened by explicit address, so it reaches this daemon and not the machine's
  // buses.
  control_ = sdbus::createSessionBusConnectionWithAddress(address_);
  forger_ = sdbus::createSessionBusConnectionWithAddress(address_);
}

void DbusFixture::RestartBus() {
  // The mock stops while its bus still runs, and the connections are dropped before the daemon
  // goes.
  StopMock();
  control_.reset();
  forger_.reset();
  StopChild(daemon_);
  StartDaemon();
  StartMock();
}

DbusFixture::~DbusFixture() {
  StopMock();
  control_.reset();
  forger_.reset();
  StopChild(daemon_);
}

void DbusFixture::StartMock() {
  // A running mock is kept; after StopChild sets mock_ to -1, a new one can start.
  if (mock_ > 0) return;
  mock_ = SpawnChild({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"},
                     {.env = {"DBUS_SYSTEM_BUS_ADDRESS=" + address_}, .log_file = (dir_.path() / "mock.log").string()});
  if (mock_ < 0) throw std::runtime_error("cannot run python3 -m dbusmock");
  auto bus = sdbus::createProxy(*control_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  // Polls the bus driver until login1 has an owner or WaitUntil gives up.
  const bool owned = WaitUntil([&] {
    bool has = false;
    bus->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(std::string(kLogin1)).storeResultsTo(has);
    return has;
  });
  if (!owned) throw std::runtime_error("dbusmock did not take its name");
}

void DbusFixture::StopMock() { StopChild(mock_); }

void DbusFixture::ExportAsSystemBus() const { ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1); }

bool DbusFixture::SystemBusIsPrivate() const {
  const char* v = ::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // The address must also lie inside the temp folder, which tells this private bus apart from a
  // real system bus.
  return v && std::string(v) == address_ && address_.find(dir_.path().string()) != std::string::npos;
}

sdbus::IProxy& DbusFixture::Mock(const std::string& path) {
  // Only one proxy lives per thread, so the returned reference is only good until the next Mock
  // call on that thread.
  static thread_local std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies;
  proxies.clear();
  auto& p = proxies[path];
  p = sdbus::createProxy(*control_, kLogin1, path);
  return *p;
}

void DbusFixture::Reset() { Mock(kManager).callMethod("Reset").onInterface(kMockIface); }

std::string DbusFixture::AddSession(const std::string& id, const std::string& seat, uint32_t uid,
                                    const std::string& user, bool active) {
  std::string path;
  Mock(kManager)
      .callMethod("AddSession")
      .onInterface(kMockIface)
      .withArguments(id, seat, uid, user, active)
      .storeResultsTo(path);
  return path;
}

void DbusFixture::ActivateUser(uint32_t uid, const std::string& user, const std::string& display) {
  // The mock is always reset; an empty user leaves it with no sessions.
  Reset();
  if (user.empty()) return;
  const std::string session = AddSession("clocal", "seat0", uid, user, true);
  SetProperty(session, "org.freedesktop.login1.Session", "Display", sdbus::Variant(display));
}

void DbusFixture::SetProperty(const std::string& path, const std::string& iface, const std::string& name,
                              const sdbus::Variant& value) {
  Mock(path).callMethod("Set").onInterface("org.freedesktop.DBus.Properties").withArguments(iface, name, value);
}

void DbusFixture::AddMethod(const std::string& path, const std::string& iface, const std::string& name,
                            const std::string& in_sig, const std::string& out_sig, const std::string& code) {
  Mock(path).callMethod("AddMethod").onInterface(kMockIface).withArguments(iface, name, in_sig, out_sig, code);
}

std::vector<std::vector<sdbus::Variant>> DbusFixture::MethodCalls(const std::string& path, const std::string& method) {
  std::vector<sdbus::Struct<uint64_t, std::vector<sdbus::Variant>>> calls;
  Mock(path).callMethod("GetMethodCalls").onInterface(kMockIface).withArguments(method).storeResultsTo(calls);
  std::vector<std::vector<sdbus::Variant>> out;
  // Only the argument list of each recorded call is kept.
  for (auto& c : calls) out.push_back(std::get<1>(c));
  return out;
}

std::vector<std::string> DbusFixture::CallNames(const std::string& path) {
  std::vector<sdbus::Struct<uint64_t, std::string, std::vector<sdbus::Variant>>> calls;
  Mock(path).callMethod("GetCalls").onInterface(kMockIface).storeResultsTo(calls);
  std::vector<std::string> out;
  for (auto& c : calls) out.push_back(std::get<1>(c));
  return out;
}

void DbusFixture::ClearCalls(const std::string& path) { Mock(path).callMethod("ClearCalls").onInterface(kMockIface); }

void DbusFixture::EmitSignal(const std::string& path, const std::string& iface, const std::string& name) {
  // The signal has an empty signature and no arguments.
  Mock(path).callMethod("EmitSignal").onInterface(kMockIface).withArguments(iface, name, std::string(""),
                                                                             std::vector<sdbus::Variant>{});
}

void DbusFixture::EmitForgedSignal(const std::string& iface, const std::string& name, const std::string& destination) {
  // The forged signal comes from forger_, not from the mock's name, on a path of its own, and may
  // be sent to one destination only.
  auto obj = sdbus::createObject(*forger_, "/org/freedesktop/login1/session/forged");
  obj->registerSignal(iface, name, "");
  obj->finishRegistration();
  auto signal = obj->createSignal(iface, name);
  if (!destination.empty()) signal.setDestination(destination);
  obj->emitSignal(signal);
  // A round trip on the same connection: the bus has routed the signal once it answers.
  auto driver = sdbus::createProxy(*forger_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  std::string id;
  driver->callMethod("GetId").onInterface("org.freedesktop.DBus").storeResultsTo(id);
}

DbusFixture& ProcessBus() {
  // The static is set up once, thread-safely, and the bus is exported to the process's environment
  // before any test uses it.
  static const std::unique_ptr<DbusFixture> bus = [] {
    auto b = std::make_unique<DbusFixture>();
    b->ExportAsSystemBus();
    return b;
  }();
  return *bus;
}

}  // namespace rc::testing
