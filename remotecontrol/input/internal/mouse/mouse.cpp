#include "remotecontrol/input/internal/mouse/mouse.hpp"

#include <xcb/xtest.h>

#include <cstdlib>
#include <limits>

#include "internal/logger/logger.hpp"
#include "remotecontrol/input/internal/keyboard/modifiers.hpp"
#include "remotecontrol/input/internal/keyboard/worker.hpp"

namespace rc::mouse {

namespace {

using keyboard::OpWorker;

void Settle(xcb_connection_t* c, xcb_void_cookie_t cookie) { std::free(xcb_request_check(c, cookie)); }

xcb_void_cookie_t Fake(xcb_connection_t* c, std::uint8_t type, std::uint8_t detail, std::int16_t x = 0,
                       std::int16_t y = 0) {
  return xcb_test_fake_input_checked(c, type, detail, XCB_CURRENT_TIME, XCB_NONE, x, y, 0);
}

// Only the low 16 bits of a position reach the server.
std::int16_t Low16(std::int32_t v) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(v & 0xffff)); }

class xMouse final : public Mouse {
 public:
  xMouse(Display* dpy, xcb_connection_t* c, std::chrono::milliseconds limit)
      : dpy_(dpy), c_(c), limit_(limit) {}
  ~xMouse() override { worker_.Stop(std::chrono::milliseconds(0)); }

  void MoveTo(std::int32_t x, std::int32_t y) override {
    Submit("mouse::MoveTo::", [this, x, y] {
      Settle(c_, Fake(c_, XCB_MOTION_NOTIFY, 0, Low16(x), Low16(y)));
      xcb_flush(c_);
    });
  }

  void ButtonPress(params::Button button, std::int32_t flags) override {
    const unsigned mask = keyboard::FlagsToMask(flags);
    const auto detail = static_cast<std::uint8_t>(params::XButton(button));
    Submit("mouse::ButtonPress::", [this, mask, detail] {
      keyboard::LockModifiers(dpy_, mask, mask);
      const auto press = Fake(c_, XCB_BUTTON_PRESS, detail);
      keyboard::LockModifiers(dpy_, mask, 0);
      Settle(c_, press);
      xcb_flush(c_);
    });
  }

  void ButtonRelease(params::Button button) override {
    const auto detail = static_cast<std::uint8_t>(params::XButton(button));
    Submit("mouse::ButtonRelease::", [this, detail] {
      Settle(c_, Fake(c_, XCB_BUTTON_RELEASE, detail));
      xcb_flush(c_);
    });
  }

  void Scroll(std::int32_t amount) override {
    const std::uint8_t button = amount >= 0 ? 4 : 5;
    // Magnitude without overflow for the most negative amount, then cut to the step limit.
    const std::int64_t magnitude = amount >= 0 ? std::int64_t{amount} : -std::int64_t{amount};
    const std::int64_t steps = magnitude > kMaxScrollSteps ? kMaxScrollSteps : magnitude;
    for (std::int64_t i = 0; i < steps; ++i) {
      // A step the server does not take in time ends the wheel event: the rest would only queue.
      if (!Submit("mouse::Scroll::", [this, button] { Settle(c_, Fake(c_, XCB_BUTTON_PRESS, button)); }) ||
          !Submit("mouse::Scroll::", [this, button] {
            Settle(c_, Fake(c_, XCB_BUTTON_RELEASE, button));
            xcb_flush(c_);
          })) {
        return;
      }
    }
  }

  bool Stop(std::chrono::milliseconds limit) override { return worker_.Stop(limit); }

 private:
  bool Submit(const char* tag, OpWorker::Op op) {
    switch (worker_.Run(std::move(op), limit_)) {
      case OpWorker::Result::Done: return true;
      case OpWorker::Result::TimedOut: logger::Println(tag, " x operation timed out"); return false;
      case OpWorker::Result::Refused: logger::Println(tag, " x operation dropped"); return false;
    }
    return false;
  }

  Display* dpy_;
  xcb_connection_t* c_;
  const std::chrono::milliseconds limit_;
  OpWorker worker_;  // last: its task ends before the fields it uses go
};

}  // namespace

std::unique_ptr<Mouse> New(Display* dpy, xcb_connection_t* c, std::chrono::milliseconds opLimit) {
  return std::make_unique<xMouse>(dpy, c, opLimit);
}

}  // namespace rc::mouse
