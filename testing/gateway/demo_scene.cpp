// Moving content for the demo's desktop: draws straight onto the root window a box that bounces
// across the screen changing colour and a clock face whose hand turns once every four seconds,
// about 20 times a second, until SIGTERM or SIGINT.
//
// Usage: demo_scene [display]   (the display and XAUTHORITY otherwise come from the environment)

#include <algorithm>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include <xcb/xcb.h>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void RequestStop(int) { stop_requested = 1; }

// The demo's Xvfb runs a 24-bit TrueColor visual, where a pixel value is the RGB triple itself.
std::uint32_t Pixel(int r, int g, int b) {
  return static_cast<std::uint32_t>((r & 0xff) << 16 | (g & 0xff) << 8 | (b & 0xff));
}

class Painter {
 public:
  Painter(xcb_connection_t* c, xcb_screen_t* screen) : c_(c), root_(screen->root) {
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, root_, 0, nullptr);
  }
  ~Painter() { xcb_free_gc(c_, gc_); }

  void Fill(std::uint32_t pixel, int x, int y, int w, int h) {
    Colour(pixel);
    const xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                            static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
    xcb_poly_fill_rectangle(c_, root_, gc_, 1, &r);
  }
  void Disc(std::uint32_t pixel, int cx, int cy, int radius) {
    Colour(pixel);
    const xcb_arc_t a{static_cast<std::int16_t>(cx - radius), static_cast<std::int16_t>(cy - radius),
                      static_cast<std::uint16_t>(2 * radius), static_cast<std::uint16_t>(2 * radius), 0,
                      360 * 64};
    xcb_poly_fill_arc(c_, root_, gc_, 1, &a);
  }
  void Line(std::uint32_t pixel, int width, int x0, int y0, int x1, int y1) {
    Colour(pixel);
    const std::uint32_t w = static_cast<std::uint32_t>(width);
    xcb_change_gc(c_, gc_, XCB_GC_LINE_WIDTH, &w);
    const xcb_point_t p[2] = {{static_cast<std::int16_t>(x0), static_cast<std::int16_t>(y0)},
                              {static_cast<std::int16_t>(x1), static_cast<std::int16_t>(y1)}};
    xcb_poly_line(c_, XCB_COORD_MODE_ORIGIN, root_, gc_, 2, p);
  }

 private:
  void Colour(std::uint32_t pixel) { xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &pixel); }

  xcb_connection_t* c_;
  xcb_window_t root_;
  xcb_gcontext_t gc_;
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGTERM, RequestStop);
  std::signal(SIGINT, RequestStop);
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> conn(
      xcb_connect(argc > 1 ? argv[1] : nullptr, nullptr), &xcb_disconnect);
  if (xcb_connection_has_error(conn.get())) {
    std::fprintf(stderr, "demo_scene: cannot open the display\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn.get())).data;
  if (!screen || screen->root_depth != 24) {
    std::fprintf(stderr, "demo_scene: needs a 24-bit screen\n");
    return 1;
  }
  const int width = screen->width_in_pixels;
  const int height = screen->height_in_pixels;
  const std::uint32_t background = Pixel(70, 130, 180);  // steelblue, as xsetroot left it
  const int box = std::max(40, height / 8);
  const int clock_r = std::max(30, height / 6);
  const int clock_x = width - clock_r - 40;
  const int clock_y = height - clock_r - 40;

  Painter paint(conn.get(), screen);
  paint.Fill(background, 0, 0, width, height);
  int x = 20, y = 20, dx = 9, dy = 5;
  const timespec tick{0, 50'000'000};
  for (long frame = 0; !stop_requested; ++frame) {
    // The box: wipe its old place, move, bounce off the edges, draw in a colour of the frame.
    paint.Fill(background, x, y, box, box);
    x += dx;
    y += dy;
    if (x < 0 || x + box > width) dx = -dx, x += 2 * dx;
    if (y < 0 || y + box > height) dy = -dy, y += 2 * dy;
    const int phase = static_cast<int>(frame % 60);
    paint.Fill(Pixel(255 - phase * 3, 60 + phase * 3, 40 + (phase * 7) % 160), x, y, box, box);

    // The clock: face, twelve marks, one hand turning once every 80 frames.
    paint.Disc(Pixel(245, 240, 225), clock_x, clock_y, clock_r);
    for (int m = 0; m < 12; ++m) {
      const double a = m * M_PI / 6;
      paint.Line(Pixel(40, 40, 40), 3, clock_x + static_cast<int>(std::sin(a) * clock_r * 0.8),
                 clock_y - static_cast<int>(std::cos(a) * clock_r * 0.8),
                 clock_x + static_cast<int>(std::sin(a) * clock_r * 0.95),
                 clock_y - static_cast<int>(std::cos(a) * clock_r * 0.95));
    }
    const double a = (frame % 80) * 2 * M_PI / 80;
    paint.Line(Pixel(200, 30, 30), 5, clock_x, clock_y, clock_x + static_cast<int>(std::sin(a) * clock_r * 0.75),
               clock_y - static_cast<int>(std::cos(a) * clock_r * 0.75));
    if (xcb_flush(conn.get()) <= 0) return 1;
    nanosleep(&tick, nullptr);
  }
  return 0;
}
