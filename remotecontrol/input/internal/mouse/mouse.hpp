#pragma once
// Mouse injection through XTEST: pointer motion, buttons with the viewer's modifiers locked around
// the press, and wheel steps.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "remotecontrol/utils/params/params.hpp"

// Xlib's display type, declared here so that its macros stay out of this header.
typedef struct _XDisplay Display;

namespace rc::mouse {

// Wheel steps of one event beyond this are cut off.
inline constexpr std::int32_t kMaxScrollSteps = 100;

class Mouse {
 public:
  virtual ~Mouse() = default;
  virtual void ButtonPress(params::Button button, std::int32_t flags) = 0;
  virtual void ButtonRelease(params::Button button) = 0;
  virtual void MoveTo(std::int32_t x, std::int32_t y) = 0;
  virtual void Scroll(std::int32_t amount) = 0;
  // Ends the operation task; false when an operation still hangs on the X server after `limit`.
  virtual bool Stop(std::chrono::milliseconds limit) = 0;
};

// The display and connection belong to the caller and must outlive the injector's task.
// `opLimit` bounds the caller's wait for each X operation.
std::unique_ptr<Mouse> New(Display* dpy, xcb_connection_t* c,
                           std::chrono::milliseconds opLimit = std::chrono::milliseconds(1000));

}  // namespace rc::mouse
