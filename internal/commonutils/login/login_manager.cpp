/*
 * Answers questions about seat0's login sessions and drives login1 actions over a bus connection
 * obtained from a BusSource at each call. Most queries follow one chain: the seat's object path,
 * then its ActiveSession pair, then that session's object and its properties. The helpers in the
 * anonymous namespace check each reply's D-Bus signature before decoding it, so a reply of the
 * wrong shape becomes an error string instead of a decode. Public operations either pass these
 * errors on through std::expected or log them and return a neutral value. The signal monitors add
 * a match rule first and subscribe only once the rule is in place.
 */
#include "internal/commonutils/login/login_manager.hpp"

#include <algorithm>
#include <array>

#include "internal/logger/logger.hpp"

namespace rc::commonutils::login {

namespace {

// PcRestart is the only caller that replaces a call's timeout with this value.
constexpr auto kPowerTimeout = std::chrono::minutes(2);  // the user may be asked to authorise

// Both rules limit delivery to signals sent under the login1 name on one interface.
// DbusMonitorlogin adds the Manager rule and DbusMonitorSession adds the Session rule.
const std::string kManagerRule =
    "type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.login1.Manager'";
const std::string kSessionRule =
    "type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.login1.Session'";

using Bus = std::shared_ptr<SystemBus>;
using ObjectPairs = std::vector<sdbus::Struct<std::string, sdbus::ObjectPath>>;

// An empty id means the seat has no active session. Only ActiveSessionPath and CheckDisplayManager
// test for this.
struct ActiveSession {
  std::string id;
  std::string path;
};

// Builds a call to `method` on the manager object at kLogin1Path. Every manager request in this
// file goes through it.
DbusCall Manager(const std::string& method) { return {kLogin1, kLogin1Path, kManagerIface, method}; }

std::expected<std::string, std::string> GetSeat(const Bus& bus) {
  // The reply is an object path, and later code uses it as the seat object for property reads.
  auto r = bus->Call<sdbus::ObjectPath>(Manager("GetSeat"), std::string("seat0"));
  if (!r) return std::unexpected(r.error());
  return std::string(std::get<0>(*r));
}

std::expected<std::string, std::string> GetSession(const Bus& bus, const std::string& id) {
  auto r = bus->Call<sdbus::ObjectPath>(Manager("GetSession"), id);
  if (!r) return std::unexpected(r.error());
  return std::string(std::get<0>(*r));
}

// The seat's ActiveSession property, which must be an (id, object path) pair.
std::expected<ActiveSession, std::string> GetActiveSession(const Bus& bus, const std::string& seat) {
  auto v = bus->GetProperty(kLogin1, seat, kSeatIface, "ActiveSession");
  if (!v) return std::unexpected(v.error());
  // The signature check runs before get<>, so a value such as a plain string "c2" yields this
  // error instead of a failed decode.
  if (v->peekValueType() != "(so)")
    return std::unexpected("unexpected ActiveSession value of type " + v->peekValueType());
  const auto pair = v->get<sdbus::Struct<std::string, sdbus::ObjectPath>>();
  return ActiveSession{std::get<0>(pair), std::string(std::get<1>(pair))};
}

// Reads any login1 property as T, but only when the value's signature matches T's. For example, T
// = Struct<uint32_t, ObjectPath> requires "(uo)", so any other shape fails with the property's
// name in the message.
template <class T>
std::expected<T, std::string> Property(const Bus& bus, const std::string& path, const char* iface,
                                       const char* name) {
  auto v = bus->GetProperty(kLogin1, path, iface, name);
  if (!v) return std::unexpected(v.error());
  if (v->peekValueType() != sdbus::signature_of<T>::str())
    return std::unexpected(std::string("unexpected ") + name + " value of type " + v->peekValueType());
  return v->get<T>();
}

// The object path of seat0's active session, or why there is none.
std::expected<std::string, std::string> ActiveSessionPath(const Bus& bus) {
  auto seat = GetSeat(bus);
  if (!seat) return std::unexpected(seat.error());
  auto active = GetActiveSession(bus, *seat);
  if (!active) return std::unexpected(active.error());
  // A successful read with an empty id still counts as a failure here, because there is no session
  // path to use.
  if (active->id.empty()) return std::unexpected(std::string("seat0 has no active session"));
  return active->path;
}

// The user id owning the session at `path`.
std::expected<uid_t, std::string> SessionUid(const Bus& bus, const std::string& path) {
  auto user = Property<sdbus::Struct<uint32_t, sdbus::ObjectPath>>(bus, path, kSessionIface, "User");
  if (!user) return std::unexpected(user.error());
  // User is a (uid, user object path) pair. Only the uid is kept, narrowed to uid_t.
  return static_cast<uid_t>(std::get<0>(*user));
}

// The text of a session's Display property, without blanks and double quotes.
std::string DisplayText(std::string text) {
  // Every blank and every quote is removed, not only those at the ends. For example, " \":7\" "
  // becomes ":7".
  std::erase_if(text, [](char c) { return c == ' ' || c == '"'; });
  return text;
}

}  // namespace

std::shared_ptr<SignalQueue> DbusMonitorlogin(const BusSource& source) {
  auto bus = source();
  if (!bus) {
    logger::Println("Utilites::DbusMonitorlogin::", "  error connecting to system bus ", bus.error());
    return nullptr;
  }
  // If the rule cannot be added, no subscription is made and the caller gets null.
  if (auto r = (*bus)->AddMatch(kManagerRule, kLogin1); !r) {
    logger::Println("Utilites::DbusMonitor::", r.error());
    return nullptr;
  }
  logger::Println("Utilites::DbusMonitor:: ", " Call to Dbus Login manager");
  return (*bus)->Subscribe();
}

std::pair<std::shared_ptr<SignalQueue>, bool> DbusMonitorSession(bool enable, const BusSource& source) {
  // The bool lets callers tell a working subscription apart from a disabled or failed one, since
  // both failure cases return a null queue.
  if (!enable) return {nullptr, false};
  auto bus = source();
  if (!bus) {
    logger::Println("Utilites::DbusMonitorSession::", "  error connecting to system bus ", bus.error());
    return {nullptr, false};
  }
  if (auto r = (*bus)->AddMatch(kSessionRule, kLogin1); !r) {
    logger::Println("", r.error());
    return {nullptr, false};
  }
  logger::Println("Utilites::DbusMonitorSession::", "  Call to Dbus session");
  return {(*bus)->Subscribe(), true};
}

std::string CheckSessionType(const BusSource& source) {
  static constexpr std::string_view kTag = "Commonutilities::CheckSessionType::";
  auto bus = source();
  if (!bus) {
    logger::Println(kTag, "  error getting systembus ", bus.error());
    return "notDetected";
  }
  auto seat = GetSeat(*bus);
  if (!seat) {
    logger::Println(kTag, "  erorr getting seat", seat.error());
    return "notDetected";
  }
  auto active = GetActiveSession(*bus, *seat);
  if (!active) {
    logger::Println(kTag, "  error getting active session", active.error());
    return "notDetected";
  }
  // The session is looked up again by its id rather than by the path in the ActiveSession pair. An
  // empty id is not tested here, so the result depends on what GetSession makes of "".
  auto session = GetSession(*bus, active->id);
  if (!session) {
    logger::Println(kTag, "  error getting session", session.error());
    return "notDetected";
  }
  auto type = Property<std::string>(*bus, *session, kSessionIface, "Type");
  if (!type) {
    logger::Println(kTag, " error getting session type", type.error());
    return "notDetected";
  }
  if (*type == "tty") {
    logger::Println(kTag, " text logins session detected");
    return "tty";
  }
  if (*type == "wayland") {
    logger::Println(kTag, " wayland session detected");
    return "wayland";
  }
  // Unlike "tty" and "wayland", "x11" is returned without logging. Any other Type, such as "mir",
  // is logged and mapped to "notDetected".
  if (*type == "x11") return "x11";
  logger::Println(kTag, " unknownsession detected ", *type);
  return "notDetected";
}

bool PcRestart(const std::string& action, const BusSource& source) {
  std::string error;
  if (auto bus = source(); !bus) {
    error = bus.error();
  } else {
    // `action` is used directly as the manager's method name, so an unknown name fails on the bus
    // and returns false.
    DbusCall call = Manager(action);
    call.timeout = kPowerTimeout;
    // The single boolean true is the method's only argument.
    auto r = (*bus)->Call<>(call, true);
    if (r) return true;
    error = r.error();
  }
  // A failure to reach the bus and a failed call both end in this same log line.
  logger::Println("Commonutilities::PcRestart::", " Unable to " + action + " pc ", error);
  return false;
}

void LockLogoutActiveUsers(const std::string& action, const BusSource& source) {
  static constexpr std::string_view kTag = "Utilites::LockAllActiveUsers::";
  auto bus = source();
  if (!bus) {
    logger::Println(kTag, "error connecting to system bus", bus.error());
    return;
  }
  // Each entry is (uid, name, user object path). Only the path is used below.
  auto users = (*bus)->Call<std::vector<sdbus::Struct<uint32_t, std::string, sdbus::ObjectPath>>>(Manager("ListUsers"));
  if (!users) {
    logger::Println(kTag, " error getting loggedin users ", users.error());
    return;
  }
  const bool lock = action == "Lock";
  for (const auto& user : std::get<0>(*users)) {
    const std::string user_path = std::get<2>(user);
    auto state = Property<std::string>(*bus, user_path, kUserIface, "State");
    if (!state) {
      logger::Println(kTag, " error getting current state of user ", state.error());
      continue;
    }
    // The state only has to contain the text "active" somewhere to count as active.
    if (state->find("active") == std::string::npos) {
      logger::Println(kTag, " user is not active ", *state);
      continue;
    }
    auto sessions = Property<ObjectPairs>(*bus, user_path, kUserIface, "Sessions");
    // A failed Sessions read skips that user without logging.
    if (!sessions) continue;
    for (const auto& session : *sessions) {
      const std::string path = std::get<1>(session);
      auto r = lock ? (*bus)->Call<>({kLogin1, path, kSessionIface, "Lock"})
                    : (*bus)->Call<>({kLogin1, path, kSessionIface, "Kill"}, std::string("leader"), int32_t{15});
      if (!r) {
        logger::Println(kTag, lock ? " error locking user " : " error killing user ", r.error());
        // The first failed lock or kill returns at once, leaving every remaining session and user
        // untouched.
        return;
      }
    }
  }
}

std::string GetCurrentsession(const BusSource& source) {
  static constexpr std::string_view kTag = "Utils::GetCurrentsession::";
  auto bus = source();
  if (!bus) {
    logger::Println(kTag, " erro connecting to system bus ", bus.error());
    return "";
  }
  auto seat = GetSeat(*bus);
  if (!seat) {
    logger::Println(kTag, "error getting seat ", seat.error());
    return "";
  }
  auto active = GetActiveSession(*bus, *seat);
  if (!active) {
    logger::Println(kTag, "errro getting active session ", active.error());
    return "";
  }
  // The id may be "" when the seat has no active session, so "" here does not always mean a
  // failure.
  return active->id;
}

bool CheckDisplayManager(const BusSource& source) {
  static constexpr std::string_view kTag = "Utils::CheckDisplayManager::";
  // These are the session names treated as login greeters.
  static constexpr std::array<std::string_view, 4> kGreeters = {"lightdm", "sddm", "gdm", "gdm3"};
  auto bus = source();
  if (!bus) {
    logger::Println(kTag, bus.error());
    return false;
  }
  auto seat = GetSeat(*bus);
  if (!seat) {
    logger::Println(kTag, seat.error());
    return false;
  }
  auto active = GetActiveSession(*bus, *seat);
  if (!active) {
    logger::Println(kTag, active.error());
    return false;
  }
  // With no active session the function returns false without logging.
  if (active->id.empty()) return false;
  auto session = GetSession(*bus, active->id);
  if (!session) {
    logger::Println(kTag, session.error());
    return false;
  }
  auto name = Property<std::string>(*bus, *session, kSessionIface, "Name");
  if (!name) {
    logger::Println(kTag, name.error());
    return false;
  }
  // True only when the session's Name matches none of the greeter names.
  return std::find(kGreeters.begin(), kGreeters.end(), *name) == kGreeters.end();
}

std::expected<std::string, std::string> GetActiveSessionDisplay(const BusSource& source) {
  auto bus = source();
  if (!bus) return std::unexpected(bus.error());
  auto seat = GetSeat(*bus);
  if (!seat) return std::unexpected(seat.error());
  // The raw value is read here instead of through GetActiveSession, so that different shapes give
  // different errors. A type shorter than 4 characters or not starting "(s" is reported as "Unable
  // to get active session". A type such as "(ss)" is reported as "Unable to cast into object
  // path".
  auto v = (*bus)->GetProperty(kLogin1, *seat, kSeatIface, "ActiveSession");
  if (!v) return std::unexpected(v.error());
  const std::string type = v->peekValueType();
  if (type.size() < 4 || type.front() != '(' || !type.starts_with("(s")) return std::unexpected("Unable to get active session");
  if (type != "(so)") return std::unexpected("Unable to cast into object path");
  const std::string path = std::get<1>(v->get<sdbus::Struct<std::string, sdbus::ObjectPath>>());
  auto display = (*bus)->GetProperty(kLogin1, path, kSessionIface, "Display");
  if (!display) return std::unexpected(display.error());
  if (display->peekValueType() != "s") return std::unexpected("unexpected Display value of type " + display->peekValueType());
  const std::string text = DisplayText(display->get<std::string>());
  // A Display that is empty after stripping is an error here, whereas ActiveSeatSession returns it
  // as "".
  if (text.empty()) return std::unexpected("Empty Display key in dbus is empty");
  return text;
}

std::expected<uid_t, std::string> ActiveSessionUid(const BusSource& source) {
  auto bus = source();
  if (!bus) return std::unexpected(bus.error());
  // ActiveSessionPath rejects a seat with an empty active id before any User read.
  auto path = ActiveSessionPath(*bus);
  if (!path) return std::unexpected(path.error());
  return SessionUid(*bus, *path);
}

// Takes the uid and the display from one bus and one session path, so both describe the same
// session. An empty Display is returned as "" rather than reported as an error.
std::expected<SeatSession, std::string> ActiveSeatSession(const BusSource& source) {
  auto bus = source();
  if (!bus) return std::unexpected(bus.error());
  auto path = ActiveSessionPath(*bus);
  if (!path) return std::unexpected(path.error());
  auto uid = SessionUid(*bus, *path);
  if (!uid) return std::unexpected(uid.error());
  auto display = Property<std::string>(*bus, *path, kSessionIface, "Display");
  if (!display) return std::unexpected(display.error());
  return SeatSession{*uid, DisplayText(*display)};
}

}  // namespace rc::commonutils::login
