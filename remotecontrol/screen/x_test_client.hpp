#pragma once
// A plain X client for tests: draws known pixels on the root window, makes and resizes windows,
// sets named cursors. Test code only.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <functional>
#include <string>

#include "remotecontrol/image/image.hpp"
#include "remotecontrol/screen/screen.hpp"
#include "remotecontrol/screen/x_connection.hpp"
#include "testing/x_server.hpp"

namespace rc::screen::testclient {

// 0xRRGGBB of pixel (x, y) in root coordinates.
using Pattern = std::function<std::uint32_t(int x, int y)>;

class XTestClient {
 public:
  explicit XTestClient(const rc::testing::XServer& server);
  xcb_connection_t* c() const { return conn_->get(); }
  xcb_window_t root() const { return root_; }
  int depth() const { return depth_; }

  // Draws `pattern` over `area` of the root window and waits until the server has done it.
  void Fill(const image::Rectangle& area, const Pattern& pattern);
  // The colour a capture should report for a drawn 0xRRGGBB at this depth.
  std::uint32_t Quantized(std::uint32_t rgb) const;

  xcb_window_t CreateWindow(const image::Rectangle& r);
  void Configure(xcb_window_t w, int x, int y, int width, int height);
  // Names a glyph cursor through XFixes and shows it on the root window.
  void SetRootCursor(const std::string& name);
  // Moves the pointer to root position (x, y).
  void MovePointer(int x, int y);
  void Sync();

 private:
  XConnectionPtr conn_;
  xcb_window_t root_ = 0;
  int depth_ = 0;
  int bpp_ = 0;
  int pad_ = 32;
};

// Options for a Screen on `server`, with short event timers.
Options TestOptions(const rc::testing::XServer& server, bool shm = true);

// A pattern that differs from pixel to pixel.
std::uint32_t TestPattern(int x, int y);

// Every pixel of `img` against `pattern` as drawn at this depth, pixel (x, y) of the image being
// root pixel (x + origin.X, y + origin.Y).
::testing::AssertionResult ShowsPattern(const image::BinaryImage& img, const XTestClient& client,
                                        image::Point origin = {}, const Pattern& pattern = TestPattern);

}  // namespace rc::screen::testclient
