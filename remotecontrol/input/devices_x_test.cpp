#include <algorithm>
#include <thread>

#include "remotecontrol/input/counting_clip.hpp"
#include "remotecontrol/input/x_test_env.hpp"
#include "testing/wait.hpp"
#include "testing/x_local_user.hpp"

namespace rc::input {
namespace {

using namespace std::chrono_literals;
using Kind = testing::OracleEvent::Kind;
using testing::WaitUntil;

class DevicesXTest : public XInputTest {
 protected:
  void SetUp() override {
    XInputTest::SetUp();
    local_ = std::make_unique<testing::XLocalUser>(*server_, oracle_->window());
  }
  void TearDown() override {
    reader_ = {};
    local_.reset();
    XInputTest::TearDown();
  }
  // Starts the activity detector on a task of its own, as the screen writer does.
  void StartReader() {
    Options o;
    o.display = server_->display();
    o.xauthority = server_->auth_file();
    o.clip = clip_;
    o.timing.activityWindow = 100ms;  // short windows keep the test quick
    input_ = New(o);
    ASSERT_TRUE(input_);
    reader_ = std::jthread([in = input_, this](std::stop_token st) { in->StartInputEventProcessing(block_, unblock_, st); });
  }

  std::unique_ptr<testing::XLocalUser> local_;
  std::shared_ptr<CountingClip> clip_ = std::make_shared<CountingClip>();
  Signal block_ = std::make_shared<queue::Channel<bool>>(1);
  Signal unblock_ = std::make_shared<queue::Channel<bool>>(1);
  std::jthread reader_;
};

TEST_F(DevicesXTest, DeviceListKnowsCoreAndLocalDevices) {
  ASSERT_TRUE(MakeInput());
  const auto& devices = x().Devices();
  // The device list of XInput 1 shows the extra master's XTEST devices, not the master itself.
  ASSERT_TRUE(devices.contains("Local XTEST keyboard"));
  ASSERT_TRUE(devices.contains("Local XTEST pointer"));
  std::set<std::uint16_t> core;
  for (const auto& d : x().CoreDevices()) core.insert(d.deviceID);
  EXPECT_EQ(core.size(), 4u);  // the core masters and their XTEST devices
  EXPECT_TRUE(core.contains(devices.at("Virtual core XTEST keyboard").deviceID));
  EXPECT_FALSE(core.contains(devices.at("Local XTEST keyboard").deviceID));
}

TEST_F(DevicesXTest, LocalTypingWithholdsRemoteInputUntilAQuietWindow) {
  StartReader();
  // The detector is ready once remote input flows: wait for a first window to pass.
  ASSERT_TRUE(WaitUntil([&] { return clip_->accepted.load() > 0; }));
  for (int i = 0; i < 6; ++i) local_->Key(38);  // "a" on the local keyboard
  ASSERT_TRUE(block_->recv_for(std::stop_token{}, testing::kPatience));
  EXPECT_GT(clip_->blocked.load(), 0);
  // While the local user goes on typing, the technician's keys and clicks are dropped, not kept
  // for later.
  MouseCommand click;
  click.Button = params::Button::Left;
  click.Press = true;
  for (int i = 0; i < 5; ++i) {
    local_->Key(38);
    input_->HandleKeyboardInput(KeyCommand{'x', true, 0, 1}, false);
    input_->HandleMouseInput(click, 0, 300, 300);
    local_->Key(38);
  }
  ASSERT_TRUE(unblock_->recv_for(std::stop_token{}, testing::kPatience));
  EXPECT_FALSE(x().IsBlocked());
  input_->HandleKeyboardInput(KeyCommand{'y', true, 0, 1}, false);
  ASSERT_TRUE(oracle_->WaitFor([](const auto& evs) {
    return std::ranges::any_of(evs, [](const testing::OracleEvent& e) { return e.text == "y"; });
  }));
  const std::string typed = oracle_->Text();
  EXPECT_EQ(typed.find('x'), std::string::npos) << typed;
  EXPECT_EQ(Count(oracle_->Events(), testing::OracleEvent::Kind::Press, 1), 0) << "no remote click got through";
}

TEST_F(DevicesXTest, LongLocalPointerTravelWithholdsRemoteInput) {
  StartReader();
  ASSERT_TRUE(WaitUntil([&] { return clip_->accepted.load() > 0; }));
  // Right and down count as much as left and up.
  for (int x = 100; x <= 700; x += 50) local_->Move(x, 100);
  ASSERT_TRUE(block_->recv_for(std::stop_token{}, testing::kPatience));
}

TEST_F(DevicesXTest, GrabsKeepLocalKeysAwayUntilTheLocalUserPressesEscape) {
  StartReader();
  std::atomic<int> calls{0};
  std::atomic<bool> result{false};
  input_->SetUnGrabCallBack([&](bool r) {
    result = r;
    ++calls;
  });
  local_->Key(38);
  ASSERT_TRUE(oracle_->WaitText("a"));
  ASSERT_TRUE(input_->GrabDevices());
  EXPECT_TRUE(x().IsGrabbed());
  oracle_->Clear();
  local_->Key(39);  // "s": taken by the grab
  // Remote keys still arrive while the local devices are grabbed.
  input_->HandleKeyboardInput(KeyCommand{'r', true, 0, 1}, false);
  ASSERT_TRUE(oracle_->WaitText("r"));
  local_->Key(9);  // Escape
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
  EXPECT_TRUE(result.load());
  EXPECT_FALSE(x().IsGrabbed());
  local_->Key(40);  // "d" reaches the desktop again
  ASSERT_TRUE(oracle_->WaitText("rd"));
  EXPECT_EQ(oracle_->Text(), "rd");
}

TEST_F(DevicesXTest, UngrabLeavesNoPassiveGrabBehind) {
  ASSERT_TRUE(MakeInput());
  ASSERT_TRUE(input_->GrabDevices());
  ASSERT_TRUE(input_->UnGrabdevices());
  EXPECT_FALSE(x().IsGrabbed());
  oracle_->Clear();
  local_->Key(38);
  local_->Click(1);
  ASSERT_TRUE(oracle_->WaitText("a"));
  ASSERT_TRUE(oracle_->WaitFor([](const auto& evs) { return Count(evs, Kind::Press, 1) == 1; }));
}

TEST_F(DevicesXTest, CleanupReleasesGrabsAndEndsTheReader) {
  StartReader();
  ASSERT_TRUE(input_->GrabDevices());
  input_->Cleanup();
  reader_.join();  // returns without a stop request: Cleanup ended it
  oracle_->Clear();
  local_->Key(38);
  ASSERT_TRUE(oracle_->WaitText("a"));
}

}  // namespace
}  // namespace rc::input
