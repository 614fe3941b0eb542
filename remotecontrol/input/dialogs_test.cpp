/*
 * Checks DialogRegions: parsing, replacement by id and deletion, refusal of malformed commands,
 * and the strict bounds of the point test.
 */
#include "remotecontrol/input/dialogs.hpp"

#include <gtest/gtest.h>

namespace rc::input {
namespace {

TEST(DialogRegions, StoresReplacesAndDeletes) {
  DialogRegions d;
  d.AddActiveDialog("dialog_position 7 10 20 100 50");
  auto all = d.Snapshot();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all["7"].rect, image::Rect(10, 20, 110, 70));
  EXPECT_EQ(log_text(all["7"]), "{7 10 20 110 70}");
  // The same id again replaces the entry; "-5" and "+5" both parse, giving (-5,5)-(5,15).
  d.AddActiveDialog("dialog_position 7 -5 +5 10 10");
  EXPECT_EQ(d.Snapshot()["7"].rect, image::Rect(-5, 5, 5, 15));
  // Deleting an unknown id leaves the map as it was.
  d.DeleteActiveDialog("delete_dialog 8");
  EXPECT_EQ(d.Snapshot().size(), 1u);
  d.DeleteActiveDialog("delete_dialog 7");
  EXPECT_TRUE(d.Snapshot().empty());
}

TEST(DialogRegions, MalformedTextsChangeNothing) {
  DialogRegions d;
  // Each text lacks a field, has a bad number or a stray character, overflows int, or is empty;
  // none of them adds a dialog.
  for (const char* text : {"dialog_position 7 10 20 100", "dialog_position 7 x 20 100 50",
                           "dialog_position 7 10 20 100 50\n", "dialog_position 7  10 20 100 50",
                           "dialog_position 7 10 20 2147483647 50", "dialog_position 7 99999999999 0 1 1",
                           "dialog_position 7 ++1 0 1 1", "dialog_position 7 1 0 1 -", ""}) {
    d.AddActiveDialog(text);
    EXPECT_TRUE(d.Snapshot().empty()) << text;
  }
  d.AddActiveDialog("dialog_position 7 0 0 10 10");
  // A delete with no id is ignored.
  d.DeleteActiveDialog("delete_dialog");
  EXPECT_EQ(d.Snapshot().size(), 1u);
}

TEST(DialogRegions, InsideIsStrictOnAllFourSides) {
  DialogRegions d;
  EXPECT_FALSE(d.isWitingRange(5, 5));
  d.AddActiveDialog("dialog_position a 100 100 200 100");
  struct Case {
    long long x, y;
    bool inside;
  };
  // Points on any edge count as outside; the far-negative x checks a value beyond int range.
  for (const Case c : {Case{100, 150, false}, Case{300, 150, false}, Case{150, 100, false}, Case{150, 200, false},
                       Case{101, 101, true}, Case{299, 199, true}, Case{-1LL << 40, 150, false}}) {
    EXPECT_EQ(d.isWitingRange(c.x, c.y), c.inside) << c.x << "," << c.y;
  }
}

}  // namespace
}  // namespace rc::input
