#include "internal/commonutils/login/system_bus.hpp"

#include "internal/logger/logger.hpp"

namespace rc::commonutils::login {

namespace {
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

// sdbus-c++ builds every free-standing message (each Variant read from a reply) on one
// connection of its own, made at its first use behind a guard the thread sanitizer cannot see
// into. Making it here, behind a guard of ours, before any bus of ours exists orders that first
// use before every later one, whichever thread makes it.
void MakeLibraryMessageConnection() {
  static const bool made = [] {
    const sdbus::Variant first{std::uint8_t{0}};
    return true;
  }();
  (void)made;
}
}  // namespace

std::string DbusErrorText(const sdbus::Error& e) { return e.getName() + ": " + e.getMessage(); }

std::expected<std::shared_ptr<SystemBus>, std::string> SystemBus::Connect(const std::string& address) {
  try {
    MakeLibraryMessageConnection();
    auto connection = address.empty() ? sdbus::createSystemBusConnection()
                                      : sdbus::createSessionBusConnectionWithAddress(address);
    std::shared_ptr<SystemBus> bus(new SystemBus(std::move(connection)));
    // Follow name owners before any signal can arrive, then start delivering.
    bus->owner_match_ = bus->connection_->addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged'",
        [raw = bus.get()](sdbus::Message& msg) { raw->OnOwnerChanged(msg); });
    bus->loop_ = std::thread([raw = bus.get()] { raw->RunLoop(); });
    return bus;
  } catch (const sdbus::Error& e) {
    return std::unexpected(DbusErrorText(e));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

SystemBus::SystemBus(std::unique_ptr<sdbus::IConnection> connection) : connection_(std::move(connection)) {}

SystemBus::~SystemBus() {
  try {
    connection_->leaveEventLoop();
  } catch (...) {
  }
  if (loop_.joinable()) loop_.join();
}

void SystemBus::RunLoop() {
  try {
    connection_->enterEventLoop();
  } catch (const sdbus::Error& e) {
    // The bus went away (a restarted daemon): later calls fail and a new connection is made.
    logger::Println("SystemBus::RunLoop::", " connection to the system bus lost ", DbusErrorText(e));
  } catch (const std::exception& e) {
    logger::Println("SystemBus::RunLoop::", " connection to the system bus lost ", e.what());
  }
  alive_ = false;
}

std::expected<sdbus::Variant, std::string> SystemBus::GetProperty(const std::string& destination,
                                                                  const std::string& path,
                                                                  const std::string& interface,
                                                                  const std::string& name) {
  auto r = Call<sdbus::Variant>({destination, path, "org.freedesktop.DBus.Properties", "Get"}, interface, name);
  if (!r) return std::unexpected(r.error());
  return std::get<0>(*r);
}

std::expected<void, std::string> SystemBus::AddMatch(const std::string& rule, const std::string& sender_name) {
  std::lock_guard add_lock(add_mu_);
  {
    std::lock_guard lock(mu_);
    if (matches_.contains(rule)) return {};
    owners_.try_emplace(sender_name);
  }
  try {
    auto slot = connection_->addMatch(rule, [this, sender_name](sdbus::Message& msg) { OnSignal(msg, sender_name); });
    std::lock_guard lock(mu_);
    matches_.emplace(rule, std::move(slot));
    rule_senders_.emplace(rule, sender_name);
  } catch (const sdbus::Error& e) {
    return std::unexpected(DbusErrorText(e));
  }
  // The owner as it is now; later changes arrive as NameOwnerChanged.
  auto owner = Call<std::string>({kBusName, kBusPath, kBusName, "GetNameOwner"}, sender_name);
  std::lock_guard lock(mu_);
  if (owner) owners_[sender_name] = std::get<0>(*owner);
  return {};
}

std::string SystemBus::UniqueName() const { return connection_->getUniqueName(); }

std::vector<std::string> SystemBus::Adopt(SystemBus& lost) {
  std::map<std::string, std::string> rules;
  std::vector<std::weak_ptr<SignalQueue>> subscribers;
  {
    std::lock_guard lock(lost.mu_);
    rules = lost.rule_senders_;
    subscribers = lost.subscribers_;
  }
  {
    std::lock_guard lock(mu_);
    for (auto& w : subscribers)
      if (!w.expired()) subscribers_.push_back(std::move(w));
  }
  std::vector<std::string> failed;
  for (const auto& [rule, sender] : rules) {
    if (!AddMatch(rule, sender)) failed.push_back(rule);
  }
  return failed;
}

std::shared_ptr<SignalQueue> SystemBus::Subscribe() {
  auto q = std::make_shared<SignalQueue>(1);
  std::lock_guard lock(mu_);
  std::erase_if(subscribers_, [](const auto& w) { return w.expired(); });
  subscribers_.push_back(q);
  return q;
}

void SystemBus::OnOwnerChanged(sdbus::Message& msg) {
  try {
    std::string name, old_owner, new_owner;
    msg >> name >> old_owner >> new_owner;
    std::lock_guard lock(mu_);
    if (auto it = owners_.find(name); it != owners_.end()) it->second = new_owner;
  } catch (const sdbus::Error& e) {
    logger::Println("SystemBus::OnOwnerChanged::", " malformed signal ", DbusErrorText(e));
  }
}

void SystemBus::OnSignal(sdbus::Message& msg, const std::string& sender_name) {
  DbusSignal s;
  // A message bus stamps every signal with its sender, path, interface and member.
  s.sender = msg.getSender();
  s.path = msg.getPath();
  s.interface = msg.getInterfaceName();
  s.member = msg.getMemberName();
  std::vector<std::shared_ptr<SignalQueue>> targets;
  {
    std::lock_guard lock(mu_);
    const auto it = owners_.find(sender_name);
    if (it == owners_.end() || it->second.empty() || it->second != s.sender) {
      logger::Println("SystemBus::OnSignal::", " dropped signal from a peer that does not own the name ", s.sender,
                      s.interface, s.member);
      return;
    }
    for (auto& w : subscribers_)
      if (auto q = w.lock()) targets.push_back(std::move(q));
  }
  for (auto& q : targets) q->try_send(s);
}

BusResult SharedSystemBus() {
  static std::mutex mu;
  static std::shared_ptr<SystemBus> bus;
  std::lock_guard lock(mu);
  if (bus && bus->Alive()) return bus;
  auto r = SystemBus::Connect();
  if (!r) return std::unexpected(r.error());
  if (bus) {
    // Those who subscribed on the lost connection would otherwise never hear a signal again.
    const auto failed = (*r)->Adopt(*bus);
    logger::Println("SystemBus::SharedSystemBus::", " reconnected to the system bus, subscriptions renewed");
    for (const auto& rule : failed) logger::Println("SystemBus::SharedSystemBus::", " unable to renew ", rule);
  }
  bus = *r;
  return bus;
}

}  // namespace rc::commonutils::login
