#include <signal.h>

#include <future>

#include "remotecontrol/input/x_test_env.hpp"

namespace rc::input {
namespace {

using namespace std::chrono_literals;
using Kind = testing::OracleEvent::Kind;

TEST_F(XInputTest, CleanupLetsGoOfAHeldButton) {
  ASSERT_TRUE(MakeInput());
  MouseCommand press;
  press.Button = params::Button::Left;
  press.Press = true;
  input_->HandleMouseInput(press, 0, 200, 200);
  input_->Cleanup();
  ASSERT_TRUE(oracle_->WaitFor([](const auto& evs) { return Count(evs, Kind::Release, 1) == 1; }));
}

// A server that stops answering holds no caller longer than the operation limit, and the object
// can still be cleaned up.
TEST_F(XInputTest, AStalledServerHoldsNoCallerForever) {
  InputTiming t;
  t.opLimit = 50ms;
  ASSERT_TRUE(MakeInput(t));
  ASSERT_EQ(kill(server_->pid(), SIGSTOP), 0);
  MouseCommand press;
  press.Button = params::Button::Left;
  press.Press = true;
  press.ModifiersPressed = 7;
  // About 50 operations of 50 ms each at most; a caller held until the server wakes would
  // still be waiting at the deadline, far beyond that.
  auto calls = std::async(std::launch::async, [&] {
    for (int i = 0; i < 20; ++i) {
      input_->HandleMouseInput(press, 0, i, i);
      input_->HandleKeyboardInput(KeyCommand{0x4e2d + i, true, 3, 1}, false);
    }
    const bool grabbed = input_->GrabDevices();
    input_->Cleanup();
    return grabbed;
  });
  const bool finished = calls.wait_for(60s) == std::future_status::ready;
  ASSERT_EQ(kill(server_->pid(), SIGCONT), 0);
  EXPECT_TRUE(finished) << "a caller waited on the stopped server";
  EXPECT_FALSE(calls.get());
}

// A lost X server ends nothing but the object's use of it.
TEST_F(XInputTest, ALostServerDoesNotEndTheProcess) {
  ASSERT_TRUE(MakeInput());
  oracle_.reset();
  server_.reset();
  MouseCommand press;
  press.Button = params::Button::Right;
  press.Press = true;
  press.ModifiersPressed = 2;
  input_->HandleMouseInput(press, 0, 10, 10);
  input_->HandleKeyboardInput(KeyCommand{'a', true, 2, 1}, false);
  EXPECT_TRUE(input_->SimulateAltTab());
  EXPECT_FALSE(input_->UnGrabdevices());
  input_->Cleanup();
  input_.reset();
}

}  // namespace
}  // namespace rc::input
