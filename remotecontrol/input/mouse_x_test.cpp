/*
 * Drives an input object from MakeInput against a test X server and checks what the server's
 * oracle sees: pointer position, button presses and releases with their modifier state, wheel
 * buttons, and clicks withheld over dialog rectangles. Each test clears the oracle, feeds
 * MouseCommands through HandleMouseInput, then waits with Barrier or WaitFor before reading
 * events, so that counts are taken after the server has seen the injected input. The last test
 * checks that objects which were cleaned up give their client slots back to the server.
 */
#include <limits>

#include "remotecontrol/input/x_test_env.hpp"

namespace rc::input {
namespace {

using Kind = testing::OracleEvent::Kind;

// Only the fields named are set; every other field keeps MouseCommand's default.
MouseCommand Press(int button, int mods = 0) {
  MouseCommand c;
  c.Button = static_cast<params::Button>(button);
  c.Press = true;
  c.ModifiersPressed = mods;
  return c;
}
MouseCommand Wheel(int amount) {
  MouseCommand c;
  c.IsScroll = true;
  c.ScrollAmount = amount;
  return c;
}

TEST_F(XInputTest, MotionReachesTheServerWithOnlyTheLow16Bits) {
  ASSERT_TRUE(MakeInput());
  input_->HandleMouseInput(MouseCommand{}, 0, 100, 200);
  EXPECT_EQ(oracle_->Pointer(), std::make_pair(100, 200));
  // 65536 + 50 keeps its low 16 bits, 50, so the pointer lands at (50, 60).
  input_->HandleMouseInput(MouseCommand{}, 0, 65536 + 50, 65536 + 60);
  EXPECT_EQ(oracle_->Pointer(), std::make_pair(50, 60));
}

TEST_F(XInputTest, ButtonsMapToXButtonsWithModifiersLockedOnlyAroundThePress) {
  ASSERT_TRUE(MakeInput());
  struct Case {
    int button, mods;
    unsigned xbutton, state;
  };
  // The cases show the mapping: viewer button 2 is X button 3 and viewer 3 is X 2, while flag 1
  // gives Shift, 2 Control and 4 Mod1, so 7 gives all three and 5 gives Mod1 and Shift.
  for (const Case c : {Case{1, 0, 1, 0}, Case{2, 2, 3, kControl}, Case{3, 7, 2, kMod1 | kControl | kShift},
                       Case{1, 5, 1, kMod1 | kShift}}) {
    oracle_->Clear();
    input_->HandleMouseInput(Press(c.button, c.mods), 0, 300, 300);
    // A command with Button None releases whatever button is held.
    input_->HandleMouseInput(MouseCommand{}, 0, 310, 300);  // viewer let go
    ASSERT_TRUE(oracle_->WaitFor([&](const auto& evs) { return Count(evs, Kind::Release, c.xbutton) == 1; }));
    const auto evs = oracle_->Events();
    const auto press = std::find_if(evs.begin(), evs.end(), [](const auto& e) { return e.kind == Kind::Press; });
    ASSERT_NE(press, evs.end());
    EXPECT_EQ(press->code, c.xbutton);
    EXPECT_EQ(press->state & (kShift | kControl | kMod1), c.state) << c.button << " " << c.mods;
    // The modifiers locked for the press are unlocked again once it is done.
    EXPECT_EQ(oracle_->ModifierState(), 0u);
  }
}

TEST_F(XInputTest, APressWhileAnotherButtonIsHeldReleasesThatOneFirst) {
  ASSERT_TRUE(MakeInput());
  input_->HandleMouseInput(Press(1), 0, 400, 400);
  MouseCommand drag;  // Press false, Button 1: only moves
  drag.Button = params::Button::Left;
  input_->HandleMouseInput(drag, 0, 420, 400);
  input_->HandleMouseInput(Press(2), 0, 430, 400);
  Barrier();  // its motion (Button 0) lets go of the right button
  ASSERT_TRUE(oracle_->WaitFor([](const auto& evs) { return Count(evs, Kind::Release, 3) == 1; }));
  std::vector<std::pair<Kind, unsigned>> buttons;
  for (const auto& e : oracle_->Events())
    if (e.kind == Kind::Press || e.kind == Kind::Release) buttons.emplace_back(e.kind, e.code);
  // The press of X button 3 comes only after button 1 has been released.
  const std::vector<std::pair<Kind, unsigned>> want = {
      {Kind::Press, 1}, {Kind::Release, 1}, {Kind::Press, 3}, {Kind::Release, 3}};
  EXPECT_EQ(buttons, want);
}

// A viewer's button number is outside input: one beyond the table presses no real button, and the
// object still injects what follows.
TEST_F(XInputTest, AButtonOutsideTheTablePressesNoRealButton) {
  ASSERT_TRUE(MakeInput());
  for (int value : {4, 7, -1, 16}) {
    oracle_->Clear();
    input_->HandleMouseInput(Press(value), 0, 200, 200);
    Barrier();  // a press would have reached the server before the barrier's motion
    for (const auto& e : oracle_->Events()) EXPECT_NE(e.kind, Kind::Press) << value << " pressed X button " << e.code;
  }
  // After the rejected values, the same object still presses and releases button 1.
  oracle_->Clear();
  input_->HandleMouseInput(Press(1), 0, 200, 200);
  Barrier();  // the release comes after the barrier's motion
  ASSERT_TRUE(oracle_->WaitFor([](const auto& evs) { return Count(evs, Kind::Release, 1) == 1; }));
  EXPECT_EQ(Count(oracle_->Events(), Kind::Press, 1), 1u);
}

TEST_F(XInputTest, WheelStepsAreButtonsFourAndFiveWithoutMotionAndAreCapped) {
  ASSERT_TRUE(MakeInput());
  input_->HandleMouseInput(MouseCommand{}, 0, 500, 500);
  struct Case {
    int amount;
    unsigned button;
    std::size_t steps;
  };
  // Positive amounts are button 4 and negative ones button 5. Zero sends nothing. Both 1000 and
  // the most negative int stop at kMaxScrollSteps, 100.
  for (const Case c : {Case{3, 4, 3}, Case{-2, 5, 2}, Case{0, 4, 0}, Case{1000, 4, 100},
                       Case{std::numeric_limits<int>::min(), 5, 100}}) {
    // The pointer is parked at (500, 500) first, so the check below shows that the wheel event's
    // (10, 10) moved nothing.
    input_->HandleMouseInput(MouseCommand{}, 0, 500, 500);
    oracle_->Clear();
    input_->HandleMouseInput(Wheel(c.amount), 0, 10, 10);
    EXPECT_EQ(oracle_->Pointer(), std::make_pair(500, 500));
    input_->HandleMouseInput(MouseCommand{}, 0, 500, 500);
    Barrier();
    const auto evs = oracle_->Events();
    EXPECT_EQ(Count(evs, Kind::Press, c.button), c.steps) << c.amount;
    EXPECT_EQ(Count(evs, Kind::Release, c.button), c.steps) << c.amount;
    EXPECT_EQ(Count(evs, Kind::Press, c.button == 4 ? 5 : 4), 0u);
  }
}

TEST_F(XInputTest, ClicksStrictlyInsideADialogAreDroppedButAHeldButtonIsStillReleased) {
  ASSERT_TRUE(MakeInput());
  input_->AddActiveDialog("dialog_position 7 100 100 200 100");  // corners (100,100) and (300,200)
  struct Case {
    int x, y;
    bool injected;
  };
  // Points on the rectangle's edges still get through; only (101, 150) and (299, 199), which lie
  // strictly inside, are dropped.
  for (const Case c : {Case{100, 150, true}, Case{300, 150, true}, Case{150, 100, true}, Case{150, 200, true},
                       Case{101, 150, false}, Case{299, 199, false}}) {
    oracle_->Clear();
    input_->HandleMouseInput(Press(1), 0, c.x, c.y);
    Barrier();  // also lets go of the button
    EXPECT_EQ(Count(oracle_->Events(), Kind::Press, 1), c.injected ? 1u : 0u) << c.x << "," << c.y;
  }
  // Pressed outside, let go over the dialog: the release still comes.
  oracle_->Clear();
  input_->HandleMouseInput(Press(1), 0, 50, 50);
  // The motion over the dialog is withheld, but because its Button is None it still releases the
  // held button.
  input_->HandleMouseInput(MouseCommand{}, 0, 150, 150);
  ASSERT_TRUE(oracle_->WaitFor([](const auto& evs) { return Count(evs, Kind::Release, 1) == 1; }));
  // Once the dialog is deleted, a press inside its old rectangle goes through.
  input_->DeleteActiveDialog("delete_dialog 7");
  oracle_->Clear();
  input_->HandleMouseInput(Press(1), 0, 150, 150);
  Barrier();
  EXPECT_EQ(Count(oracle_->Events(), Kind::Press, 1), 1u);
}

// A rectangle added through one object still blocks presses on the next object that MakeInput
// builds.
TEST_F(XInputTest, DialogRectanglesOutliveTheInputObject) {
  ASSERT_TRUE(MakeInput());
  input_->AddActiveDialog("dialog_position a 0 0 1000 1000");
  input_->Cleanup();
  ASSERT_TRUE(MakeInput());
  input_->HandleMouseInput(Press(1), 0, 500, 500);
  Barrier();
  EXPECT_EQ(Count(oracle_->Events(), Kind::Press, 1), 0u);
}

TEST(XInputLifetime, ReplacedObjectsGiveBackTheirClientSlots) {
  // With room for 64 clients, 100 objects that kept their connection would run out of slots.
  testing::XServerOptions so;
  so.extra_args = {"-maxclients", "64"};
  testing::XServer server(so);
  Options o;
  o.display = server.display();
  o.xauthority = server.auth_file();
  // The server resets itself whenever its last client leaves; one client stays to prevent that.
  auto keeper = XDisplay::Open(o.display, o.xauthority);
  ASSERT_TRUE(keeper);
  for (int i = 0; i < 100; ++i) {
    auto in = New(o);
    ASSERT_TRUE(in) << i;
    in->HandleMouseInput(MouseCommand{}, 0, i, i);
    in->Cleanup();
  }
  std::vector<std::shared_ptr<Input>> more;
  // Sixty objects open at once, plus the keeper, fit under 64 only if the earlier hundred have
  // left the server.
  for (int i = 0; i < 60; ++i) {
    more.push_back(New(o));
    ASSERT_TRUE(more.back()) << i;
  }
  for (auto& in : more) in->Cleanup();
}

}  // namespace
}  // namespace rc::input
