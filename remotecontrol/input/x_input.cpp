#include "remotecontrol/input/x_input.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <exception>

#include "internal/logger/logger.hpp"

namespace rc::input {

namespace {

// The guard of the entry points: a fault loses the event and is logged.
template <class F>
void Guarded(const char* text, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logger::Println("", text, e.what());
  } catch (...) {
    logger::Println("", text, "unknown fault");
  }
}

void WakeUp(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

}  // namespace

xInput::xInput(std::unique_ptr<XDisplay> x, const Options& options)
    : x_(std::move(x)),
      timing_(options.timing),
      xClip_(options.clip),
      dialogs_(options.dialogs ? options.dialogs : std::make_shared<DialogRegions>()),
      mouse_(mouse::New(x_->dpy(), x_->connection(), timing_.opLimit)),
      keyboard_(keyboard::New(x_->dpy(), x_->connection(), {timing_.opLimit, timing_.keyHold})),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  logger::Println("input::New::", " setting input device list");
  setInputDeviceList();
  pump_ = std::jthread([this](std::stop_token st) { Pump(st); });
}

xInput::~xInput() {
  Cleanup();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::shared_ptr<Input> New(const Options& options) {
  auto x = XDisplay::Open(options.display, options.xauthority);
  if (!x) return nullptr;
  return std::make_shared<xInput>(std::move(*x), options);
}

void xInput::ReleaseHeldButton() {
  if (const params::Button held = pressedBtn_.exchange(params::Button::None); held != params::Button::None) {
    mouse_->ButtonRelease(held);
  }
}

void xInput::HandleMouseInput(const MouseCommand& command, MonitorID, std::int32_t x, std::int32_t y) {
  Guarded("input::HandleMouseInput", [&] {
    if (cleaned_.load()) return;
    if (!mouse_) {
      logger::Println("input::HandleMouseInput::", " mouse instance not created");
      return;
    }
    if (dialogs_->isWitingRange(x, y) || isBlocked_.load()) {
      // The event is withheld, but a button the viewer let go of must not stay down.
      if (command.Button == params::Button::None && !command.IsScroll) ReleaseHeldButton();
      return;
    }
    if (command.IsScroll) {
      mouse_->Scroll(command.ScrollAmount);
      return;
    }
    mouse_->MoveTo(x, y);
    if (command.Press) {
      if (const params::Button held = pressedBtn_.exchange(command.Button); held != params::Button::None) {
        mouse_->ButtonRelease(held);
      }
      mouse_->ButtonPress(command.Button, command.ModifiersPressed);
    }
    if (command.Button == params::Button::None) ReleaseHeldButton();
  });
}

void xInput::HandleKeyboardInput(const KeyCommand& command, bool) {
  Guarded("input::HandleKeyboardInput ", [&] {
    if (!keyboard_) {
      logger::Println("input::HandleKeyboardInput::", " Keyboard instance not created");
      return;
    }
    if (isBlocked_.load() || cleaned_.load()) return;
    // Key-ups are produced by the injector itself; a viewer never toggles Caps Lock.
    if (command.State == protocol::kKeyPressed && command.Code != 20) {
      keyboard_->AddKey(command.Code, command.SpecialKeysPressed, command.IsUnicode);
    }
  });
}

bool xInput::SimulateAltTab() {
  keyboard_->HandleAltTab();
  return true;
}

bool xInput::SimulateCtrlAltDelete() {
  keyboard_->HandleCtrlAltDelete();
  return true;
}

void xInput::SetUnGrabCallBack(std::function<void(bool)> callback) {
  std::lock_guard lock(callbackMu_);
  unGrabCallBack_ = std::move(callback);
}

bool xInput::Cleanup() {
  std::lock_guard lock(cleanupMu_);
  if (cleaned_.exchange(true)) return false;
  logger::Println("input::Cleanup::", x_->HasError() ? " error found in connection" : " closing connection");
  stop_.request_stop();
  ReleaseHeldButton();
  if (isGrabbed_.load()) UnGrabdevices();
  const auto limit = timing_.opLimit;
  auto stopWorkers = [&] {
    // Every worker is told to stop, whatever the others answered.
    const bool mouse = mouse_->Stop(limit);
    const bool keyboard = keyboard_->Stop(limit);
    const bool device = deviceWorker_.Stop(limit);
    return mouse && keyboard && device;
  };
  bool settled = stopWorkers();
  const bool lost = x_->HasError();
  if (!settled) {
    // An operation still waiting for a server that does not answer ends when the socket closes.
    x_->Abort();
    settled = stopWorkers();
  }
  WakeUp(wakeFd_);
  pump_.request_stop();
  if (pump_.joinable()) pump_.join();
  // The injectors stay (their tasks have ended and refuse work); the display goes. Closing it
  // waits for the server: one that does not answer only loses the socket, which frees its slot
  // on the server; the display record is then left behind rather than waited for.
  if (settled && (lost || x_->Answers(timing_.opLimit))) {
    x_->Close();  // a connection the server dropped closes at once
  } else {
    x_->Abort();
    x_->Abandon();
    logger::Println("input::Cleanup::", " x server not answering, connection abandoned");
  }
  return false;
}

}  // namespace rc::input
