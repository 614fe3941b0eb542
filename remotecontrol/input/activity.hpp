#pragma once
// Decides from the local devices' XInput 2 events whether the local user is at work: a third key
// press or a long pointer travel within one window withholds remote input, a window without
// pointer motion and with at most one key press releases it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>

#include "remotecontrol/input/input.hpp"

namespace rc::input {

inline constexpr int kXiKeyPress = 2;
inline constexpr int kXiButtonPress = 4;
inline constexpr int kXiMotion = 6;
inline constexpr std::uint32_t kEscapeKeycode = 9;
inline constexpr int kMotionThreshold = 250;

// The fields of an XI2 device event that the detector needs.
struct XiEvent {
  int type = 0;
  std::uint16_t deviceid = 0;
  std::uint32_t detail = 0;
  std::int32_t rootX = 0;  // whole pixels
  std::int32_t rootY = 0;
};

class ActivityDetector {
 public:
  struct Links {
    std::shared_ptr<Clip> clip;
    std::atomic<bool>* isBlocked = nullptr;
    std::atomic<bool>* isGrabbed = nullptr;
    Signal block;
    Signal unblock;
    std::set<std::uint16_t> core;      // devices whose events are ours or the server's own
    std::function<void()> onEscape;    // a local Escape while grabbed
    std::function<void()> onBlocked;   // remote input has just been withheld
  };
  explicit ActivityDetector(Links links) : l_(std::move(links)) {}

  void Event(const XiEvent& ev);
  // The end of a window.
  void Tick();

 private:
  void Block();

  Links l_;
  int keys_ = 0;
  bool moved_ = false;
  std::int32_t firstX_ = 0;
  std::int32_t firstY_ = 0;
};

}  // namespace rc::input
