#pragma once
// A test-owned window that covers the screen, holds the keyboard focus and records what reaches
// it: key presses (with the text they type under the keyboard map of that moment), button
// presses and releases with their modifier state, and pointer motion.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/wait.hpp"

typedef struct _XDisplay Display;

namespace rc::testing {

struct OracleEvent {
  enum Kind { Key, KeyUp, Press, Release, Motion } kind;
  unsigned code = 0;   // keycode or button
  unsigned state = 0;  // modifier state at the event
  int x = 0;
  int y = 0;
  std::string text;    // what a key press types
};

class XOracle {
 public:
  XOracle(const std::string& display, const std::string& xauthority);
  ~XOracle();
  XOracle(const XOracle&) = delete;
  XOracle& operator=(const XOracle&) = delete;

  unsigned long window() const { return window_; }
  std::string Text() const;
  std::vector<OracleEvent> Events() const;
  void Clear();
  // Waits until `done` holds for the recorded events (checked after every event) or the deadline.
  bool WaitFor(const std::function<bool(const std::vector<OracleEvent>&)>& done,
               std::chrono::milliseconds limit = kPatience) const;
  bool WaitText(const std::string& text, std::chrono::milliseconds limit = kPatience) const;
  // The modifier state the server reports for the core keyboard (locked and latched included).
  unsigned ModifierState() const;
  // Locks (values = mask) or unlocks (values = 0) modifiers of the core keyboard, as a local
  // user's Caps Lock or Num Lock key would.
  void LockModifiers(unsigned mask, unsigned values) const;
  // Locks the keyboard group (0 for the first layout), as a local user's layout switch would.
  void LockGroup(unsigned group) const;
  // The group keys are typed in (locked, latched and base together).
  unsigned Group() const;
  // The keycode of a keysym in the current keyboard map.
  unsigned Keycode(unsigned long keysym) const;
  // Every key of the current keyboard map, indexed by keycode: its groups' types, how it reads a
  // group it lacks, and its symbols.
  std::vector<std::vector<unsigned long>> Keys() const;
  // Pointer position on the root window.
  std::pair<int, int> Pointer() const;

 private:
  void Loop();

  Display* dpy_ = nullptr;    // the recording connection, used by the loop only
  Display* query_ = nullptr;  // a second connection for the test's queries
  unsigned long window_ = 0;
  int wakeFd_ = -1;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<OracleEvent> events_;
  std::thread thread_;
  bool stop_ = false;
};

}  // namespace rc::testing
