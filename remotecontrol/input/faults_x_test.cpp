#include <signal.h>

#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "remotecontrol/input/internal/keyboard/keyboard.hpp"
#include "remotecontrol/input/x_display.hpp"
#include "remotecontrol/input/x_test_env.hpp"
#include "remotecontrol/sys/queue/channel.hpp"
#include "testing/wait.hpp"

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

// An object whose X server went away, as at a log-out, is destroyed cleanly whatever it was
// doing: its calls fail, nothing waits on the lost server, and Xlib's display lock is left as
// it was found (ThreadSanitizer watches it).
TEST_F(XInputTest, AnObjectWhoseServerVanishedIsDestroyedCleanly) {
  using Tasks = std::vector<std::jthread>;
  struct Case {
    const char* name;
    // What the object does while its server is there; tasks it starts go in the list.
    std::function<void(const std::shared_ptr<Input>&, Tasks&)> before;
    // What it is asked to do once the server has gone.
    std::function<void(Input&)> after;
  };
  auto typing = [](Input& in, int from) {
    for (int i = 0; i < 5; ++i) in.HandleKeyboardInput(KeyCommand{from + i, true, 3, 1}, false);
  };
  auto clicking = [](Input& in) {
    MouseCommand press;
    press.Button = params::Button::Left;
    press.Press = true;
    for (int i = 0; i < 5; ++i) in.HandleMouseInput(press, 0, 10 + i, 10);
  };
  const Case cases[] = {
      {"idle", [](const auto&, Tasks&) {}, [](Input&) {}},
      {"typing", [&](const auto& in, Tasks&) { typing(*in, 'a'); }, [&](Input& in) { typing(in, 0x4e2d); }},
      {"clicking while another task types", [](const auto&, Tasks&) {},
       [&](Input& in) {
         std::jthread keys([&] { typing(in, 0x4e2d); });
         clicking(in);
       }},
      {"holding a grab", [](const auto& in, Tasks&) { EXPECT_TRUE(in->GrabDevices()); }, [](Input&) {}},
      {"watching local activity",
       [](const auto& in, Tasks& tasks) {
         tasks.emplace_back([in](std::stop_token st) {
           in->StartInputEventProcessing(std::make_shared<queue::Channel<bool>>(1),
                                         std::make_shared<queue::Channel<bool>>(1), st);
         });
       },
       [&](Input& in) { typing(in, 'x'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!server_) server_ = std::make_unique<testing::XServer>();
    ASSERT_TRUE(MakeInput());
    oracle_.reset();  // not needed here; the input object keeps the server from resetting
    Tasks tasks;
    c.before(input_, tasks);
    ASSERT_EQ(kill(server_->pid(), SIGKILL), 0);
    server_.reset();
    c.after(*input_);
    auto end = std::async(std::launch::async, [in = std::move(input_), tasks = std::move(tasks)]() mutable {
      tasks.clear();
      in.reset();
    });
    EXPECT_EQ(end.wait_for(60s), std::future_status::ready) << "the object's end waited on the lost server";
  }
}

// The first stroke after the server went away can come before anything has read the connection's
// end: a symbol missing from the map binds the spare keycode through XCB and then asks Xlib for the
// new map, and it is that very request that finds the loss. Xlib must not be left half-way through
// a request on the lost display.
TEST_F(XInputTest, AKeyboardWhoseServerWentAwayMidStrokeGoesOnCleanly) {
  auto x = XDisplay::Open(server_->display(), server_->auth_file());
  ASSERT_TRUE(x) << x.error();
  // No event reader runs on this display, and the holds outlast the test: nothing but the strokes
  // themselves touches the connection.
  auto keys = keyboard::New((*x)->dpy(), (*x)->connection(), {testing::kPatience, std::chrono::hours(1)});
  keys->AddKey('a', 0, true);  // fetches the map; the stroke's own requests go through XCB last
  oracle_.reset();
  ASSERT_EQ(kill(server_->pid(), SIGKILL), 0);
  server_.reset();
  keys->AddKey(0x4e2d, 0, true);
  keys->AddKey('b', 0, true);
  EXPECT_TRUE(keys->Stop(testing::kPatience)) << "a stroke waited on the lost server";
  EXPECT_TRUE((*x)->HasError());
  keys.reset();
  (*x)->Close();
}

}  // namespace
}  // namespace rc::input
