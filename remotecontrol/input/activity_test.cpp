#include "remotecontrol/input/activity.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "remotecontrol/input/counting_clip.hpp"

namespace rc::input {
namespace {

constexpr std::uint16_t kLocal = 12, kCore = 3;

struct Rig {
  std::shared_ptr<CountingClip> clip = std::make_shared<CountingClip>();
  std::atomic<bool> blocked{false};
  std::atomic<bool> grabbed{false};
  Signal block = std::make_shared<queue::Channel<bool>>(1);
  Signal unblock = std::make_shared<queue::Channel<bool>>(1);
  int escapes = 0;
  int releases = 0;
  ActivityDetector d{{clip, &blocked, &grabbed, block, unblock, {kCore},
                      [this] { ++escapes; }, [this] { ++releases; }}};

  void Key(std::uint32_t keycode = 38, std::uint16_t dev = kLocal) { d.Event({kXiKeyPress, dev, keycode, 0, 0}); }
  void Move(int x, int y, std::uint16_t dev = kLocal) { d.Event({kXiMotion, dev, 0, x, y}); }
};

TEST(ActivityDetector, KeyPressesPerWindow) {
  struct Case {
    int keys;
    int clipboardBlocks;
    bool blocks;
  };
  for (const Case c : {Case{1, 0, false}, Case{2, 1, false}, Case{3, 2, true}, Case{5, 4, true}}) {
    Rig r;
    for (int i = 0; i < c.keys; ++i) r.Key();
    EXPECT_EQ(r.clip->blocked.load(), c.clipboardBlocks) << c.keys;
    EXPECT_EQ(r.blocked.load(), c.blocks) << c.keys;
    EXPECT_EQ(r.block->size(), c.blocks ? 1u : 0u) << c.keys;
    EXPECT_EQ(r.releases, c.blocks ? 1 : 0);  // a held remote button is let go
  }
}

TEST(ActivityDetector, OneKeyPerWindowNeverBlocks) {
  Rig r;
  for (int i = 0; i < 50; ++i) {
    r.Key();
    r.d.Tick();
  }
  EXPECT_FALSE(r.blocked.load());
  EXPECT_EQ(r.clip->blocked.load(), 0);
  EXPECT_EQ(r.clip->accepted.load(), 50);
}

TEST(ActivityDetector, PointerTravelCountsInEveryDirection) {
  struct Case {
    int dx, dy;
    bool blocks;
  };
  for (const Case c : {Case{300, 0, true}, Case{-251, 0, true}, Case{-250, 0, false}, Case{0, 251, true},
                       Case{0, -250, false}, Case{250, 250, false}}) {
    Rig r;
    r.Move(1000, 500);
    r.Move(1000 + c.dx, 500 + c.dy);
    EXPECT_EQ(r.blocked.load(), c.blocks) << c.dx << "," << c.dy;
  }
}

TEST(ActivityDetector, ReleaseComesAtTheFirstQuietWindow) {
  Rig r;
  for (int i = 0; i < 3; ++i) r.Key();
  ASSERT_TRUE(r.blocked.load());
  r.block->try_recv();
  r.Move(10, 10);  // any motion, one pixel is enough, keeps it blocked
  r.d.Tick();
  EXPECT_TRUE(r.blocked.load());
  r.Key();  // one key press in a window is quiet enough
  r.d.Tick();
  EXPECT_FALSE(r.blocked.load());
  EXPECT_EQ(r.unblock->size(), 1u);
}

TEST(ActivityDetector, AFullSlotLeavesTheFlagForTheNextTry) {
  Rig r;
  r.block->try_send(true);  // the agent has not read the previous signal
  for (int i = 0; i < 3; ++i) r.Key();
  EXPECT_FALSE(r.blocked.load());
  r.block->try_recv();
  r.Key();
  EXPECT_TRUE(r.blocked.load());
}

TEST(ActivityDetector, CoreDevicesAndButtonsDoNotBlock) {
  Rig r;
  for (int i = 0; i < 10; ++i) r.Key(38, kCore);
  r.Move(0, 0, kCore);
  r.Move(1000, 1000, kCore);
  for (int i = 0; i < 10; ++i) r.d.Event({kXiButtonPress, kLocal, 1, 0, 0});
  EXPECT_FALSE(r.blocked.load());
  EXPECT_EQ(r.clip->blocked.load(), 10);
}

TEST(ActivityDetector, EscapeEndsAGrabOnly) {
  Rig r;
  r.Key(kEscapeKeycode);
  EXPECT_EQ(r.escapes, 0);
  r.grabbed = true;
  r.Key(kEscapeKeycode);
  EXPECT_EQ(r.escapes, 1);
  r.Key(kEscapeKeycode, kCore);
  EXPECT_EQ(r.escapes, 1);
}

}  // namespace
}  // namespace rc::input
