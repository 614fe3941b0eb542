#pragma once
// The process's one system-bus connection: method calls and property reads from any task, match
// rules added on the bus, and every received signal handed to every subscriber's queue with room
// for one. A full queue drops the signal for that subscriber, so that delivery never holds up the
// connection or the method replies other tasks wait for.
//
// A signal is delivered only when its sender is the current owner of the well-known name its
// match rule was added for: any peer can send a signal straight to us, whatever the rules say.

#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "remotecontrol/sys/queue/channel.hpp"

namespace rc::commonutils::login {

struct DbusSignal {
  std::string sender;
  std::string path;
  std::string interface;
  std::string member;
};

using SignalQueue = queue::Channel<DbusSignal>;

struct DbusCall {
  std::string destination;
  std::string path;
  std::string interface;
  std::string method;
  std::chrono::milliseconds timeout{25000};
};

// "name: message" of a D-Bus error.
std::string DbusErrorText(const sdbus::Error& e);

class SystemBus {
 public:
  // The system bus (DBUS_SYSTEM_BUS_ADDRESS when set), or the bus at `address`.
  static std::expected<std::shared_ptr<SystemBus>, std::string> Connect(const std::string& address = "");
  ~SystemBus();
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;

  // Calls a method and reads its reply into Out...; a D-Bus error or a reply of another shape is
  // an error text.
  template <class... Out, class... In>
  std::expected<std::tuple<Out...>, std::string> Call(const DbusCall& c, const In&... in) {
    try {
      auto proxy = sdbus::createProxy(*connection_, c.destination, c.path);
      auto msg = proxy->createMethodCall(c.interface, c.method);
      if constexpr (sizeof...(In) > 0) (msg << ... << in);
      auto reply = proxy->callMethod(msg, std::chrono::duration_cast<std::chrono::microseconds>(c.timeout));
      std::tuple<Out...> out;
      if constexpr (sizeof...(Out) > 0) std::apply([&](auto&... v) { (reply >> ... >> v); }, out);
      if (!reply) return std::unexpected(c.method + ": reply holds fewer values than expected");
      return out;
    } catch (const sdbus::Error& e) {
      return std::unexpected(DbusErrorText(e));
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }

  std::expected<sdbus::Variant, std::string> GetProperty(const std::string& destination, const std::string& path,
                                                         const std::string& interface, const std::string& name);

  // Adds `rule` on the bus; its signals are delivered only from the owner of `sender_name`.
  std::expected<void, std::string> AddMatch(const std::string& rule, const std::string& sender_name);

  // A new queue (room for one) that receives every accepted signal from now on. It stays
  // registered while someone holds it.
  std::shared_ptr<SignalQueue> Subscribe();

  // This connection's unique bus name.
  std::string UniqueName() const;

  // False once the connection to the bus was lost.
  bool Alive() const { return alive_.load(); }

  // Takes over the match rules and subscriber queues of a lost connection, so that its
  // subscribers go on receiving signals on this one. The rules that could not be added again.
  std::vector<std::string> Adopt(SystemBus& lost);

 private:
  explicit SystemBus(std::unique_ptr<sdbus::IConnection> connection);
  void OnSignal(sdbus::Message& msg, const std::string& sender_name);
  void OnOwnerChanged(sdbus::Message& msg);
  void RunLoop();

  std::unique_ptr<sdbus::IConnection> connection_;
  std::mutex add_mu_;  // one AddMatch at a time
  std::mutex mu_;
  std::vector<std::weak_ptr<SignalQueue>> subscribers_;
  std::map<std::string, std::string> owners_;  // well-known name -> unique name of its owner
  std::map<std::string, sdbus::Slot> matches_;  // by rule: a rule is added once
  std::map<std::string, std::string> rule_senders_;  // rule -> the well-known name it was added for
  sdbus::Slot owner_match_;
  std::atomic<bool> alive_{true};
  std::thread loop_;
};

using BusResult = std::expected<std::shared_ptr<SystemBus>, std::string>;

// The shared connection, opened on first use; a failed open or a lost connection is opened
// again on the next use, and the new one keeps the lost one's subscriptions.
BusResult SharedSystemBus();

}  // namespace rc::commonutils::login
