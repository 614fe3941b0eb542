#include "remotecontrol/input/activity.hpp"

#include <cstdlib>

#include "internal/logger/logger.hpp"

namespace rc::input {

void ActivityDetector::Block() {
  if (l_.isBlocked->load()) return;
  // The flag changes before the signal can be seen; a signal that finds the slot full undoes it.
  l_.isBlocked->store(true);
  if (l_.block && l_.block->try_send(true)) {
    if (l_.onBlocked) l_.onBlocked();
  } else {
    l_.isBlocked->store(false);
  }
}

void ActivityDetector::Event(const XiEvent& ev) {
  if (l_.core.contains(ev.deviceid)) return;
  switch (ev.type) {
    case kXiKeyPress:
      ++keys_;
      if (keys_ >= 2 && l_.clip) l_.clip->BlockClipboard();
      if (keys_ >= 3) Block();
      if (ev.detail == kEscapeKeycode && l_.isGrabbed->load()) {
        logger::Println("input::processEvent::", " escape has been triggered");
        if (l_.onEscape) l_.onEscape();
      }
      break;
    case kXiButtonPress:
      if (l_.clip) l_.clip->BlockClipboard();
      break;
    case kXiMotion:
      if (!moved_) {
        moved_ = true;
        firstX_ = ev.rootX;
        firstY_ = ev.rootY;
      } else if (std::llabs(static_cast<long long>(firstX_) - ev.rootX) > kMotionThreshold ||
                 std::llabs(static_cast<long long>(firstY_) - ev.rootY) > kMotionThreshold) {
        Block();
      }
      break;
    default:
      break;
  }
}

void ActivityDetector::Tick() {
  if (l_.clip) l_.clip->AcceptClipboard();
  if (!moved_ && keys_ < 2 && l_.isBlocked->load()) {
    l_.isBlocked->store(false);
    if (!l_.unblock || !l_.unblock->try_send(true)) l_.isBlocked->store(true);
  }
  keys_ = 0;
  moved_ = false;
}

}  // namespace rc::input
