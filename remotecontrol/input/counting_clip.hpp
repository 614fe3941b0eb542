#pragma once
// For the input tests: the real clipboard object, counting the calls the activity detector makes.

#include <atomic>

#include "remotecontrol/pkg/clipboard/clipboard.hpp"

namespace rc::input {

class CountingClip final : public clipboard::xClip {
 public:
  CountingClip() : xClip(nullptr, {}) {}
  void AcceptClipboard() override {
    ++accepted;
    xClip::AcceptClipboard();
  }
  void BlockClipboard() override {
    ++blocked;
    xClip::BlockClipboard();
  }
  std::atomic<int> accepted{0};
  std::atomic<int> blocked{0};
};

}  // namespace rc::input
