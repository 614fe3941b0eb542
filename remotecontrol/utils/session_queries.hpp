#pragma once
// The active-session queries as the agent core calls them; they share the login-manager
// operations and the system-bus connection of package commonutils.

#include <string>

#include "internal/commonutils/login/login_manager.hpp"

namespace rc::utils {

// The active session's id, "" on failure.
inline std::string GetCurrentsession(const commonutils::login::BusSource& bus = commonutils::login::SharedSystemBus) {
  return commonutils::login::GetCurrentsession(bus);
}

// True when the active session belongs to a real user rather than a login greeter.
inline bool CheckDisplayManager(const commonutils::login::BusSource& bus = commonutils::login::SharedSystemBus) {
  return commonutils::login::CheckDisplayManager(bus);
}

}  // namespace rc::utils
