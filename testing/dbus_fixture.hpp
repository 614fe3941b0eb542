#pragma once
// A private D-Bus system bus for tests: its own dbus-daemon listening on a socket in a temporary
// folder, with python-dbusmock's logind template owning org.freedesktop.login1 on it. The
// fixture controls the mock over its own connection. Stopped and reaped by the destructor.

#include <sys/types.h>

#include <sdbus-c++/sdbus-c++.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace rc::testing {

class DbusFixture {
 public:
  DbusFixture();  // throws when the daemon or the mock does not come up
  ~DbusFixture();
  DbusFixture(const DbusFixture&) = delete;
  DbusFixture& operator=(const DbusFixture&) = delete;

  const std::string& address() const { return address_; }
  // Points DBUS_SYSTEM_BUS_ADDRESS of this test process at the private bus.
  void ExportAsSystemBus() const;
  // True only when DBUS_SYSTEM_BUS_ADDRESS names this fixture's bus: a test that would reach a
  // real login manager (and could reboot the machine) must not run otherwise.
  bool SystemBusIsPrivate() const;

  // Mock control (all on the object `path`, default the manager object).
  static constexpr const char* kManager = "/org/freedesktop/login1";
  void Reset();
  std::string AddSession(const std::string& id, const std::string& seat, uint32_t uid, const std::string& user,
                         bool active);
  // Resets the mock and makes `user` (uid `uid`) the user of the active session of seat0: the
  // local user, as whom an agent run as root starts the programs it opens for the local user.
  // An empty name leaves no session at all. The session is on the X display `display` (none when
  // empty).
  void ActivateUser(uint32_t uid, const std::string& user, const std::string& display = "");
  void SetProperty(const std::string& path, const std::string& iface, const std::string& name,
                   const sdbus::Variant& value);
  void AddMethod(const std::string& path, const std::string& iface, const std::string& name,
                 const std::string& in_sig, const std::string& out_sig, const std::string& code);
  // The argument lists of every recorded call of `method` on `path`.
  std::vector<std::vector<sdbus::Variant>> MethodCalls(const std::string& path, const std::string& method);
  // Names of every recorded call on `path`, in order.
  std::vector<std::string> CallNames(const std::string& path);
  void ClearCalls(const std::string& path);
  void EmitSignal(const std::string& path, const std::string& iface, const std::string& name);

  // A signal of the login manager's interfaces sent by a peer that does not own its name.
  void EmitForgedSignal(const std::string& iface, const std::string& name, const std::string& destination = "");

  // The mock's own connection (for tests that stop it).
  void StopMock();
  void StartMock();
  // Stops the bus daemon and starts a new one at the same address, with a fresh mock: every
  // connection to the old daemon is lost.
  void RestartBus();

 private:
  void StartDaemon();
  sdbus::IProxy& Mock(const std::string& path);

  TempDir dir_;
  std::string address_;
  pid_t daemon_ = -1;
  pid_t mock_ = -1;
  std::unique_ptr<sdbus::IConnection> control_;
  std::unique_ptr<sdbus::IConnection> forger_;
};

// One private bus for the whole test binary, exported as the system bus on first use (before
// the process opens its shared system-bus connection).
DbusFixture& ProcessBus();

}  // namespace rc::testing
