/*
 * Holds one desktop-facts record under mu_ and wakes waiters through learnt_. Begin and Finish
 * bracket a learning; a Begin during one sets again_, so Finish keeps learning_ set and returns
 * false. CallSupportFor counts technicians who lack a real browser answer, and Finish or Answered
 * returns that count and resets it.
 */
#include "remotecontrol/desktop_facts.hpp"

#include <utility>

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

bool DesktopFactsStore::Finish(DesktopFacts facts, std::size_t& waiting) {
  bool done = true;
  {
    std::lock_guard lock(mu_);
    facts_ = std::move(facts);
    waiting = std::exchange(waiting_, 0);
    done = !again_;
    again_ = false;
    // Stays true when another round is due, so Begin keeps refusing until a Finish with no Begin
    // since the last one.
    learning_ = !done;
  }
  learnt_.notify_all();
  return done;
}

DesktopFacts DesktopFactsStore::Get(std::stop_token stop, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // With nothing learnt and no learning running, the predicate holds at once and an empty
  // DesktopFacts is returned.
  learnt_.wait_for(lock, stop, limit, [this] { return facts_.has_value() || !learning_; });
  return facts_ ? *facts_ : DesktopFacts{};
}

DesktopFactsStore::CallSupportNow DesktopFactsStore::CallSupportFor(std::stop_token stop,
                                                                    std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  learnt_.wait_for(lock, stop, limit, [this] { return facts_.has_value() || !learning_; });
  if (facts_ && facts_->callSupportKnown) return {facts_->callSupport, false};
  ++waiting_;
  // With two arrivals and no query running, the first gets ask true and the second false, and
  // waiting_ becomes 2.
  const bool ask = !learning_ && !asking_;
  asking_ = asking_ || ask;
  return {std::nullopt, ask};
}

std::size_t DesktopFactsStore::Answered(std::string callSupport, bool known) {
  std::size_t waiting = 0;
  {
    std::lock_guard lock(mu_);
    if (!facts_) facts_.emplace();
    facts_->callSupport = std::move(callSupport);
    facts_->callSupportKnown = known;
    asking_ = false;
    waiting = std::exchange(waiting_, 0);
  }
  learnt_.notify_all();
  return waiting;
}

}  // namespace rc::agent
