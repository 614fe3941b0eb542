#pragma once
// Login-manager operations (org.freedesktop.login1) on the shared system-bus connection: the
// active session of seat0 and its type, user and display; restart and power-off; locking or
// ending the sessions of active users; and login and session signals.
//
// Every failure is logged and becomes the operation's neutral result (none, false, "",
// "notDetected"). Each operation takes where its bus comes from; outside tests that is the
// shared connection.

#include <sys/types.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "internal/commonutils/login/system_bus.hpp"

namespace rc::commonutils::login {

using BusSource = std::function<BusResult()>;

inline constexpr const char* kLogin1 = "org.freedesktop.login1";
inline constexpr const char* kLogin1Path = "/org/freedesktop/login1";
inline constexpr const char* kManagerIface = "org.freedesktop.login1.Manager";
inline constexpr const char* kSessionIface = "org.freedesktop.login1.Session";
inline constexpr const char* kSeatIface = "org.freedesktop.login1.Seat";
inline constexpr const char* kUserIface = "org.freedesktop.login1.User";

// Signals of the manager interface (logins, new and removed sessions); none on failure.
std::shared_ptr<SignalQueue> DbusMonitorlogin(const BusSource& bus = SharedSystemBus);

// Signals of the session interface (lock, unlock, ...); (none, false) when `enable` is false or
// the subscription failed.
std::pair<std::shared_ptr<SignalQueue>, bool> DbusMonitorSession(bool enable, const BusSource& bus = SharedSystemBus);

// "tty", "wayland", "x11", or "notDetected".
std::string CheckSessionType(const BusSource& bus = SharedSystemBus);

// Calls the manager's `action` ("Reboot", "PowerOff") letting the login manager ask the user.
bool PcRestart(const std::string& action, const BusSource& bus = SharedSystemBus);

// "Lock" locks every session of every active user; any other action ends them.
void LockLogoutActiveUsers(const std::string& action, const BusSource& bus = SharedSystemBus);

// The active session's id, "" on failure.
std::string GetCurrentsession(const BusSource& bus = SharedSystemBus);

// True when the active session belongs to a real user rather than a login greeter.
bool CheckDisplayManager(const BusSource& bus = SharedSystemBus);

// The X display of the active session of seat0, such as ":0".
std::expected<std::string, std::string> GetActiveSessionDisplay(const BusSource& bus = SharedSystemBus);

// The user id owning the active session of seat0, or why there is none.
std::expected<uid_t, std::string> ActiveSessionUid(const BusSource& bus = SharedSystemBus);

// The user of the active session of seat0 and the X display that session names ("" when it names
// none), both of the one session; or why there is none.
struct SeatSession {
  uid_t uid = 0;
  std::string display;
};
std::expected<SeatSession, std::string> ActiveSeatSession(const BusSource& bus = SharedSystemBus);

}  // namespace rc::commonutils::login
