#pragma once
// The agent's one door to the desktop's input devices: viewer mouse and key events go to the X
// server through XTEST, unless they fall on an on-screen dialog of the desktop UI or the local
// user is busy; the local keyboard and mouse can be blocked with passive XInput 2 grabs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "remotecontrol/input/dialogs.hpp"
#include "remotecontrol/pkg/clipboard/clipboard.hpp"
#include "remotecontrol/protocol/parsers.hpp"
#include "remotecontrol/sys/queue/channel.hpp"

namespace rc::input {

// A viewer's key and mouse events as the parser hands them over.
using protocol::KeyCommand;
using protocol::MouseCommand;

using MonitorID = int;

// The clipboard component, whose switches local activity turns.
using Clip = clipboard::Clip;

using Signal = std::shared_ptr<queue::Channel<bool>>;

class Input {
 public:
  virtual ~Input() = default;
  virtual void AddActiveDialog(std::string_view text) = 0;
  // Releases what the object holds: a held button, its grabs, its tasks and its X display.
  virtual bool Cleanup() = 0;
  virtual void DeleteActiveDialog(std::string_view text) = 0;
  virtual bool GrabDevices() = 0;
  virtual void HandleKeyboardInput(const KeyCommand& command, bool shortForm) = 0;
  virtual void HandleMouseInput(const MouseCommand& command, MonitorID monitor, std::int32_t x,
                                std::int32_t y) = 0;
  virtual void SetUnGrabCallBack(std::function<void(bool)> callback) = 0;
  virtual bool SimulateAltTab() = 0;
  virtual bool SimulateCtrlAltDelete() = 0;
  // Watches the local devices until `stop`, Cleanup or a lost connection; runs on the caller's
  // task. Local activity is reported with true on `block`, a quiet window on `unblock`.
  virtual void StartInputEventProcessing(Signal block, Signal unblock, std::stop_token stop) = 0;
  virtual bool UnGrabdevices() = 0;
};

struct InputTiming {
  std::chrono::milliseconds opLimit{1000};          // per X operation
  std::chrono::milliseconds keyHold{200};           // key-down to final release
  std::chrono::milliseconds activityWindow{1000};   // local-activity window
  std::chrono::milliseconds detectorWake{50};       // longest sleep of the activity detector
};

struct Options {
  std::string display;     // e.g. ":0"
  std::string xauthority;  // authority file; empty for none
  std::shared_ptr<Clip> clip;
  // Kept by the agent across input objects, so that a replaced object hands them on.
  std::shared_ptr<DialogRegions> dialogs;
  InputTiming timing;
};

// Null when the display cannot be opened.
std::shared_ptr<Input> New(const Options& options);

}  // namespace rc::input
