#pragma once
// The X implementation of Input. Its Xlib display is its own; the mouse and keyboard injectors
// and the device worker each run their X requests on one ordered task, and one reader task drains
// the connection's events (local-device events for the activity detector, keyboard map changes
// for the keyboard).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "remotecontrol/input/activity.hpp"
#include "remotecontrol/input/input.hpp"
#include "remotecontrol/input/internal/keyboard/keyboard.hpp"
#include "remotecontrol/input/internal/keyboard/worker.hpp"
#include "remotecontrol/input/internal/mouse/mouse.hpp"
#include "remotecontrol/input/x_display.hpp"
#include "remotecontrol/sys/queue/queue.hpp"

namespace rc::input {

// One device of the XInput device list.
struct xDevice {
  std::uint16_t deviceID = 0;
  std::uint32_t deviceType = 0;
  std::uint8_t deviceClassInfo = 0;
  std::uint8_t deviceUse = 0;
};
std::string log_text(const xDevice& d);

// True for names holding " core " (the server's master devices and XTEST devices).
bool IsCoreName(std::string_view name);
// True for names of pointing devices, which get a button grab as well.
bool IsPointerName(std::string_view name);

class xInput final : public Input {
 public:
  xInput(std::unique_ptr<XDisplay> x, const Options& options);
  ~xInput() override;

  void AddActiveDialog(std::string_view text) override { dialogs_->AddActiveDialog(text); }
  void DeleteActiveDialog(std::string_view text) override { dialogs_->DeleteActiveDialog(text); }
  bool Cleanup() override;
  bool GrabDevices() override;
  void HandleKeyboardInput(const KeyCommand& command, bool shortForm) override;
  void HandleMouseInput(const MouseCommand& command, MonitorID monitor, std::int32_t x, std::int32_t y) override;
  void SetUnGrabCallBack(std::function<void(bool)> callback) override;
  bool SimulateAltTab() override;
  bool SimulateCtrlAltDelete() override;
  void StartInputEventProcessing(Signal block, Signal unblock, std::stop_token stop) override;
  bool UnGrabdevices() override;

  const std::map<std::string, xDevice>& Devices() const { return xInputList_; }
  const std::vector<xDevice>& CoreDevices() const { return xCoreInputList_; }
  bool IsBlocked() const { return isBlocked_.load(); }
  bool IsGrabbed() const { return isGrabbed_.load(); }

 private:
  void setInputDeviceList();
  // Sends passive grabs (or their removal) for the non-core devices; on the device worker.
  bool PassiveGrabs(bool grab);
  void ReleaseHeldButton();
  void Pump(std::stop_token st);
  bool SelectLocalEvents();

  std::unique_ptr<XDisplay> x_;
  const InputTiming timing_;
  std::shared_ptr<Clip> xClip_;
  std::shared_ptr<DialogRegions> dialogs_;
  std::unique_ptr<mouse::Mouse> mouse_;
  std::unique_ptr<keyboard::Keyboard> keyboard_;
  std::atomic<params::Button> pressedBtn_{params::Button::None};
  std::map<std::string, xDevice> xInputList_;
  std::vector<xDevice> xCoreInputList_;
  std::atomic<bool> isBlocked_{false};
  std::atomic<bool> isGrabbed_{false};
  std::mutex callbackMu_;
  std::function<void(bool)> unGrabCallBack_;

  // The reader: events for the detector go through `events_` while one runs.
  int wakeFd_ = -1;
  std::uint8_t xiOpcode_ = 0;
  std::mutex eventsMu_;
  std::shared_ptr<queue::Queue<XiEvent>> events_;
  std::atomic<bool> pumpEnded_{false};
  std::stop_source stop_;
  std::atomic<bool> cleaned_{false};
  std::mutex cleanupMu_;
  keyboard::OpWorker deviceWorker_;
  std::jthread pump_;  // last: started once everything it reads exists
};

}  // namespace rc::input
