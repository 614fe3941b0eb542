/*
 * Tests ParseScreenFrame, ImageAckLine and ViewerCanvas with frames built byte by byte by the
 * helpers, whose tiles are solid-coloured JPEGs. Colours on the canvas are compared within a
 * tolerance because JPEG is lossy, while the PNG check compares bytes exactly. The tests cover
 * painting at tile bounds, growth and resizing, empty frames, PNG output, rejection of every
 * truncation and of a table of malformed messages, and a canvas left unchanged by a tile that
 * fails to decode.
 */
#include "testing/gateway/viewer_canvas.hpp"

#include <gtest/gtest.h>

#include "testing/gateway/viewer_test_helpers.hpp"
#include "testing/temp_dir.hpp"

namespace rc::testing {
namespace {

// Failures are reported with EXPECT so the calling test goes on; the canvas is returned even if
// nothing was painted.
ViewerCanvas Painted(const std::string& message) {
  ViewerCanvas canvas;
  auto frame = ParseScreenFrame(message);
  EXPECT_TRUE(frame) << frame.error();
  if (frame) {
    auto applied = canvas.Apply(*frame);
    EXPECT_TRUE(applied) << applied.error();
  }
  return canvas;
}

// Monitor number 2 on the wire becomes index 1, and the acknowledgement counts from 1 again.
TEST(ViewerCanvas, TilesLandAtTheirBoundsOverAFullImage) {
  const std::string full = Frame(7, 2, {{0, 0, 64, 48, kRed}});
  const auto first = ParseScreenFrame(full);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->image_time, 7);
  EXPECT_EQ(first->monitor_index, 1);
  ASSERT_EQ(first->tiles.size(), 1u);
  EXPECT_EQ(ImageAckLine(*first), "IMAGETIME 2 7");

  ViewerCanvas canvas = Painted(full);
  EXPECT_EQ(canvas.width(), 64);
  EXPECT_EQ(canvas.height(), 48);

  // The second frame paints only two small tiles over the full red image of the first.
  const auto diff = ParseScreenFrame(Frame(8, 2, {{32, 16, 48, 32, kGreen}, {8, 24, 16, 40, kBlue}}));
  ASSERT_TRUE(diff) << diff.error();
  ASSERT_EQ(diff->tiles.size(), 2u);
  ASSERT_TRUE(canvas.Apply(*diff));
  EXPECT_EQ(canvas.width(), 64);
  ExpectNear(canvas, 40, 24, kGreen);
  ExpectNear(canvas, 32, 16, kGreen);
  // 47,31 is the last pixel inside the green tile, whose max edges 48 and 32 are exclusive.
  ExpectNear(canvas, 47, 31, kGreen);
  ExpectNear(canvas, 12, 30, kBlue);
  // Just outside each tile the full image shows through.
  ExpectNear(canvas, 31, 24, kRed);
  // 48,24 is the first column past the green tile's exclusive max_x.
  ExpectNear(canvas, 48, 24, kRed);
  ExpectNear(canvas, 40, 15, kRed);
  // 12,40 is the first row below the blue tile's exclusive max_y of 40.
  ExpectNear(canvas, 12, 40, kRed);
  ExpectNear(canvas, 63, 47, kRed);
}

TEST(ViewerCanvas, GrowsToHoldATileAndTakesTheReportedSize) {
  // Starting from 0x0, one tile ending at 116,66 sets the canvas size, and everything outside the
  // tile stays black.
  ViewerCanvas canvas = Painted(Frame(1, 1, {{100, 50, 116, 66, kGreen}}));
  EXPECT_EQ(canvas.width(), 116);
  EXPECT_EQ(canvas.height(), 66);
  ExpectNear(canvas, 108, 58, kGreen);
  ExpectNear(canvas, 99, 58, {0, 0, 0});

  // Narrowing to 110 keeps columns 100..109 of the tile, and rows 66..199 are new and black.
  ASSERT_TRUE(canvas.SetSize(110, 200));
  EXPECT_EQ(canvas.width(), 110);
  EXPECT_EQ(canvas.height(), 200);
  ExpectNear(canvas, 105, 60, kGreen);
  EXPECT_FALSE(canvas.PixelAt(110, 60));
  ExpectNear(canvas, 105, 199, {0, 0, 0});

  // Both sizes are outside the accepted range, and the earlier width remains.
  EXPECT_FALSE(canvas.SetSize(0, 10));
  EXPECT_FALSE(canvas.SetSize(10, kMaxCanvasSide + 1));
  EXPECT_EQ(canvas.width(), 110);
}

TEST(ViewerCanvas, EmptyFrameIsValidAndPaintsNothing) {
  // A frame with no records parses and paints nothing, leaving a 0x0 canvas that SavePng refuses.
  const auto frame = ParseScreenFrame(Frame(3, 1, {}));
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_TRUE(frame->tiles.empty());
  ViewerCanvas canvas;
  EXPECT_TRUE(canvas.Apply(*frame));
  EXPECT_EQ(canvas.width(), 0);
  TempDir dir;
  EXPECT_FALSE(canvas.SavePng(dir.path() / "empty.png"));
}

TEST(ViewerCanvas, SavedPngHoldsTheCanvas) {
  // A red tile lies inside a blue full image; the PNG is lossless, so it must match the canvas
  // byte for byte.
  ViewerCanvas canvas = Painted(Frame(1, 1, {{0, 0, 40, 30, kBlue}, {10, 10, 26, 26, kRed}}));
  TempDir dir;
  const auto path = dir.path() / "frame.png";
  auto saved = canvas.SavePng(path);
  ASSERT_TRUE(saved) << saved.error();

  const auto png = ReadPng(path);
  ASSERT_TRUE(png);
  ASSERT_EQ(png->width, 40);
  ASSERT_EQ(png->height, 30);
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) {
      const auto want = canvas.PixelAt(x, y);
      const auto got = png->PixelAt(x, y);
      ASSERT_TRUE(got && want->r == got->r && want->g == got->g && want->b == got->b) << x << "," << y;
    }
  }
  // Writing into a folder that does not exist must fail.
  EXPECT_FALSE(canvas.SavePng(dir.path() / "no-such-folder" / "frame.png"));
}

TEST(ViewerCanvas, EveryTruncationIsRejected) {
  const std::string good = Frame(5, 1, {{0, 0, 16, 16, kRed}, {16, 0, 32, 16, kGreen}});
  ASSERT_TRUE(ParseScreenFrame(good));
  // Every strict prefix, from the empty message up, must be refused; the exact trailer check
  // catches the cuts that leave the header intact.
  for (std::size_t n = 0; n < good.size(); ++n) {
    ASSERT_FALSE(ParseScreenFrame(std::string_view(good).substr(0, n))) << "prefix of " << n << " bytes";
  }
}

// Each case breaks one thing in an otherwise good message with time 9 on monitor 1, and each
// failure must explain itself in a non-empty error.
TEST(ViewerCanvas, MalformedFramesAreRejected) {
  const std::string jpeg = SolidJpeg(16, 16, kRed);
  const int len = static_cast<int>(jpeg.size());
  const auto body = [&](const std::string& records) {
    return "CACHE NIL --\n" + records + "FINISHED 9\n";
  };
  const std::string good_body = body(Record(len, 0, 0, 16, 16, 9) + jpeg);
  ASSERT_TRUE(ParseScreenFrame(Wrap(good_body, 9, 1)));
  const auto n = std::to_string(good_body.size());
  const auto n_plus = std::to_string(good_body.size() + 1);

  struct Case {
    const char* name;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"record cut before its JPEG length", Wrap(body("NIMAGEDATA LENGTH\n" + jpeg), 9, 1)},
      {"JPEG length not a number", Wrap(body("NIMAGEDATA LENGTH 1x 0 0 16 16 IMG 9 JPG\n" + jpeg), 9, 1)},
      {"JPEG length padded", Wrap(body("NIMAGEDATA LENGTH 0" + std::to_string(len) +
                                       " 0 0 16 16 IMG 9 JPG\n" + jpeg), 9, 1)},
      {"JPEG length zero", Wrap(body(Record(0, 0, 0, 16, 16, 9)), 9, 1)},
      {"JPEG length beyond the frame", Wrap(body(Record(len + 100, 0, 0, 16, 16, 9) + jpeg), 9, 1)},
      {"JPEG length past the int range", Wrap(body("NIMAGEDATA LENGTH 99999999999999999999 0 0 16 16 IMG 9 JPG\n" + jpeg), 9, 1)},
      {"trailer missing", "QB " + n + " S IB 9 1 1 0 " + n + " 1 1\n" + good_body},
      {"trailer of another image time", "QB " + n + " S IB 9 1 1 0 " + n + " 1 1\n" + good_body + "QB END 8 1\n"},
      {"bytes after the trailer", Wrap(good_body, 9, 1) + "x"},
      {"payload longer than the message", "QB " + n_plus + " S IB 9 1 1 0 " + n_plus + " 1 1\n" + good_body},
      {"the two lengths differ", "QB " + n + " S IB 9 1 1 0 " + n_plus + " 1 1\n" + good_body + "QB END 9 1\n"},
      {"negative payload length", "QB -1 S IB 9 1 1 0 -1 1 1\n" + good_body + "QB END 9 1\n"},
      {"monitor number 0", Wrap(good_body, 9, 0)},
      {"not a screen-images kind", "QB " + n + " CL TXT 9 1 1 0 " + n + " 1 1\n" + good_body + "QB END 9 1\n"},
      {"record of another image time", Wrap(body(Record(len, 0, 0, 16, 16, 10) + jpeg), 9, 1)},
      {"closing line of another image time",
       Wrap("CACHE NIL --\n" + Record(len, 0, 0, 16, 16, 9) + jpeg + "FINISHED 10\n", 9, 1)},
      {"no closing line", Wrap("CACHE NIL --\n" + Record(len, 0, 0, 16, 16, 9) + jpeg, 9, 1)},
      {"body without its opening", Wrap(Record(len, 0, 0, 16, 16, 9) + jpeg + "FINISHED 9\n", 9, 1)},
      {"bounds beyond the canvas limit",
       Wrap(body(Record(len, kMaxCanvasSide, 0, kMaxCanvasSide + 16, 16, 9) + jpeg), 9, 1)},
      {"negative bounds", Wrap(body(Record(len, -16, 0, 0, 16, 9) + jpeg), 9, 1)},
      {"inverted bounds", Wrap(body(Record(len, 16, 0, 0, 16, 9) + jpeg), 9, 1)},
      {"empty bounds", Wrap(body(Record(len, 4, 4, 4, 20, 9) + jpeg), 9, 1)},
      {"record line cut by the end of the payload", Wrap("CACHE NIL --\nNIMAGEDATA LENGTH 5", 9, 1)},
      {"binary data where the header should be", std::string(1 << 20, '\x01') + "\n" + good_body},
      {"record line of binary data", Wrap(body(std::string(1000, ' ') + "\n" + jpeg), 9, 1)},
  };
  for (const Case& c : cases) {
    const auto frame = ParseScreenFrame(c.message);
    EXPECT_FALSE(frame) << c.name;
    if (!frame) {
      EXPECT_FALSE(frame.error().empty()) << c.name;
    }
  }
}

// A good tile comes first, followed by one bad tile. The red pixel at 16,16 shows that the good
// tile was not painted, and the next frame shows that the decoder still works after the failure.
TEST(ViewerCanvas, UndecodableTilesLeaveTheCanvasAsItWas) {
  const std::string jpeg = SolidJpeg(16, 16, kGreen);
  std::string damaged = jpeg;
  // Keeping half of the JPEG bytes cuts the stream short.
  damaged.resize(damaged.size() / 2);
  // 64 bytes that are not a JPEG stream.
  std::string garbage(64, '\x5a');
  struct Case {
    const char* name;
    std::string records;
  };
  const std::vector<Case> cases = {
      {"JPEG smaller than its bounds", Record(static_cast<int>(jpeg.size()), 0, 0, 32, 16, 2) + jpeg},
      {"JPEG larger than its bounds", Record(static_cast<int>(jpeg.size()), 0, 0, 8, 8, 2) + jpeg},
      {"JPEG cut short", Record(static_cast<int>(damaged.size()), 0, 0, 16, 16, 2) + damaged},
      {"not a JPEG", Record(static_cast<int>(garbage.size()), 0, 0, 16, 16, 2) + garbage},
  };
  for (const Case& c : cases) {
    ViewerCanvas canvas = Painted(Frame(1, 1, {{0, 0, 24, 24, kRed}}));
    // A good tile first: it must not be painted when a later one fails.
    const std::string good = Record(static_cast<int>(jpeg.size()), 8, 8, 24, 24, 2) + jpeg;
    const auto frame = ParseScreenFrame(Wrap("CACHE NIL --\n" + good + c.records + "FINISHED 2\n", 2, 1));
    ASSERT_TRUE(frame) << c.name << ": " << frame.error();
    EXPECT_FALSE(canvas.Apply(*frame)) << c.name;
    EXPECT_EQ(canvas.width(), 24) << c.name;
    ExpectNear(canvas, 16, 16, kRed);
    // A damaged tile must not spoil the decoding of the frames after it.
    const auto next = ParseScreenFrame(Frame(3, 1, {{8, 8, 24, 24, kGreen}}));
    ASSERT_TRUE(next);
    EXPECT_TRUE(canvas.Apply(*next)) << c.name;
    ExpectNear(canvas, 16, 16, kGreen);
  }
}

}  // namespace
}  // namespace rc::testing
