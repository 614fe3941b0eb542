#pragma once
// A private X server with an oracle window and an input object on it, for the tests that inject.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "remotecontrol/input/x_input.hpp"
#include "testing/x_oracle.hpp"
#include "testing/x_server.hpp"

namespace rc::input {

// X's modifier bits in an event's state, as the oracle reports them.
inline constexpr unsigned kShift = 1, kLock = 2, kControl = 4, kMod1 = 8;

class XInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testing::XServer>();
    oracle_ = std::make_unique<testing::XOracle>(server_->display(), server_->auth_file());
  }
  void TearDown() override {
    if (input_) input_->Cleanup();
    input_.reset();
    oracle_.reset();
    server_.reset();
  }

  std::shared_ptr<Input> MakeInput(InputTiming timing = {}) {
    Options o;
    o.display = server_->display();
    o.xauthority = server_->auth_file();
    o.dialogs = dialogs_;
    o.timing = timing;
    input_ = New(o);
    return input_;
  }
  xInput& x() { return static_cast<xInput&>(*input_); }

  static std::size_t Count(const std::vector<testing::OracleEvent>& evs, testing::OracleEvent::Kind kind,
                           unsigned code) {
    return std::count_if(evs.begin(), evs.end(), [&](const auto& e) { return e.kind == kind && e.code == code; });
  }

  // Moves the pointer to a point nobody else uses and waits until the oracle saw it, so that every
  // event injected before has been delivered too.
  void Barrier() {
    ++barrier_;
    const int bx = 1900 - barrier_ % 50, by = 1070 - barrier_ % 40;
    input_->HandleMouseInput(MouseCommand{}, 0, bx, by);
    ASSERT_TRUE(oracle_->WaitFor([&](const auto& evs) {
      return std::any_of(evs.begin(), evs.end(), [&](const auto& e) {
        return e.kind == testing::OracleEvent::Motion && e.x == bx && e.y == by;
      });
    }));
  }

  std::unique_ptr<testing::XServer> server_;
  std::unique_ptr<testing::XOracle> oracle_;
  std::shared_ptr<DialogRegions> dialogs_ = std::make_shared<DialogRegions>();
  std::shared_ptr<Input> input_;
  int barrier_ = 0;
};

}  // namespace rc::input
