#include "remotecontrol/desktop_facts.hpp"

namespace rc::agent {

bool DesktopFactsStore::Begin() {
  std::lock_guard lock(mu_);
  if (learning_) {
    again_ = true;
    return false;
  }
  learning_ = true;
  return true;
}

bool DesktopFactsStore::Finish(DesktopFacts facts) {
  bool done = true;
  {
    std::lock_guard lock(mu_);
    facts_ = std::move(facts);
    done = !again_;
    again_ = false;
    learning_ = !done;
  }
  learnt_.notify_all();
  return done;
}

DesktopFacts DesktopFactsStore::Get(std::stop_token stop, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  learnt_.wait_for(lock, stop, limit, [this] { return facts_.has_value() || !learning_; });
  return facts_ ? *facts_ : DesktopFacts{};
}

}  // namespace rc::agent
