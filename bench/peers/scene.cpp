// Draws one reproducible desktop scene on the X display named by DISPLAY, for the side-by-side
// screen-sharing benchmark. Every scene starts with a full-screen photo-like wallpaper; the
// scene then changes the screen on a fixed schedule with PutImage and CopyArea (and window moves
// for the drag), so that the X server does the work a real desktop would.
//
//   scene --scene idle|typing|terminal|drag|video|photo --seconds N [--seed S]
//
// Prints "READY" once the first picture is on the screen and "DONE <steps>" at the end. Steps
// follow a fixed schedule; steps that the clock has already passed are skipped rather than drawn
// in a burst. With no step late, the content at a given time after READY depends only on the
// scene and the seed.

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// xorshift64*: small, fast and identical everywhere.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed ? seed : 0x9E3779B97F4A7C15ull) {}
  std::uint64_t Next() {
    s_ ^= s_ >> 12;
    s_ ^= s_ << 25;
    s_ ^= s_ >> 27;
    return s_ * 0x2545F4914F6CDD1Dull;
  }
  int Below(int n) { return static_cast<int>(Next() % static_cast<std::uint64_t>(n)); }
  double Unit() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }

 private:
  std::uint64_t s_;
};

// 32-bit pixels as the 24-bit TrueColor visual of Xvfb stores them: 0x00RRGGBB.
struct Picture {
  int w = 0, h = 0;
  std::vector<std::uint32_t> px;
  Picture(int width, int height, std::uint32_t fill = 0) : w(width), h(height), px(std::size_t(width) * height, fill) {}
  std::uint32_t& at(int x, int y) { return px[std::size_t(y) * w + x]; }
};

std::uint32_t Rgb(double r, double g, double b) {
  auto c = [](double v) { return static_cast<std::uint32_t>(std::clamp(v, 0.0, 255.0)); };
  return c(r) << 16 | c(g) << 8 | c(b);
}

// Smooth colour fields with a few soft objects and fine grain: compresses like a photograph.
Picture PhotoLike(int w, int h, std::uint64_t seed) {
  Rng rng(seed);
  Picture p(w, h);
  struct Blob {
    double x, y, r, cr, cg, cb;
  };
  std::vector<Blob> blobs(12);
  for (auto& b : blobs)
    b = {rng.Unit() * w, rng.Unit() * h, 80 + rng.Unit() * 400, rng.Unit() * 255, rng.Unit() * 255,
         rng.Unit() * 255};
  const double sr = rng.Unit() * 120, sg = rng.Unit() * 120, sb = 80 + rng.Unit() * 120;
  const double fx = 0.002 + rng.Unit() * 0.006, fy = 0.002 + rng.Unit() * 0.006;
  // Blob weights on a coarse grid, interpolated: exact per-pixel Gaussians would take seconds.
  constexpr int kCell = 8;
  const int gw = w / kCell + 2, gh = h / kCell + 2;
  std::vector<double> grid(std::size_t(gw) * gh * 3);
  for (int gy = 0; gy < gh; ++gy)
    for (int gx = 0; gx < gw; ++gx) {
      double r = sr + 60 * std::sin(gx * kCell * fx), g = sg + 60 * std::sin(gy * kCell * fy),
             b = sb;
      for (const auto& bl : blobs) {
        const double dx = gx * kCell - bl.x, dy = gy * kCell - bl.y;
        const double k = std::exp(-(dx * dx + dy * dy) / (2 * bl.r * bl.r));
        r = r * (1 - k) + bl.cr * k;
        g = g * (1 - k) + bl.cg * k;
        b = b * (1 - k) + bl.cb * k;
      }
      double* c = &grid[(std::size_t(gy) * gw + gx) * 3];
      c[0] = r, c[1] = g, c[2] = b;
    }
  for (int y = 0; y < h; ++y) {
    const int gy = y / kCell;
    const double ty = double(y % kCell) / kCell;
    for (int x = 0; x < w; ++x) {
      const int gx = x / kCell;
      const double tx = double(x % kCell) / kCell;
      double c[3];
      for (int i = 0; i < 3; ++i) {
        auto g = [&](int xx, int yy) { return grid[(std::size_t(yy) * gw + xx) * 3 + i]; };
        c[i] = (g(gx, gy) * (1 - tx) + g(gx + 1, gy) * tx) * (1 - ty) +
               (g(gx, gy + 1) * (1 - tx) + g(gx + 1, gy + 1) * tx) * ty;
      }
      const double grain = double(rng.Below(13)) - 6;
      p.at(x, y) = Rgb(c[0] + grain, c[1] + grain, c[2] + grain);
    }
  }
  return p;
}

// 95 printable glyphs of 8x16 pixels: made up, but with the stems, bars and gaps of text.
struct Font {
  static constexpr int kW = 8, kH = 16;
  std::vector<std::uint16_t> rows;  // 16 rows of 8 bits per glyph
  explicit Font(std::uint64_t seed) {
    Rng rng(seed);
    rows.resize(95 * kH);
    for (int g = 1; g < 95; ++g) {  // glyph 0 is the blank
      std::uint16_t* r = &rows[std::size_t(g) * kH];
      const int top = 3 + rng.Below(3), bottom = 12 + rng.Below(2);
      const int stem = 1 + rng.Below(5);
      for (int y = top; y <= bottom; ++y) r[y] |= (1u << stem) | (rng.Below(2) ? 1u << (stem + 1) : 0);
      for (int n = 0; n < 3; ++n) {
        const int y = top + rng.Below(bottom - top + 1);
        const int x0 = rng.Below(3), x1 = 4 + rng.Below(3);
        for (int x = x0; x <= x1; ++x) r[y] |= 1u << x;
      }
    }
  }
  void Draw(Picture& p, int x0, int y0, int glyph, std::uint32_t fg, std::uint32_t bg) const {
    const std::uint16_t* r = &rows[std::size_t(glyph) * kH];
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) p.at(x0 + x, y0 + y) = (r[y] >> x) & 1 ? fg : bg;
  }
};

class Display {
 public:
  bool Open() {
    conn_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn_)) {
      std::fprintf(stderr, "scene: cannot open the display\n");
      return false;
    }
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    if (screen_->root_depth != 24) {
      std::fprintf(stderr, "scene: needs a 24-bit root, found %d\n", screen_->root_depth);
      return false;
    }
    // PutImage requests are split so that each fits the server's request length.
    max_request_bytes_ = std::size_t(xcb_get_maximum_request_length(conn_)) * 4;
    gc_ = xcb_generate_id(conn_);
    const std::uint32_t no_exposures = 0;
    xcb_create_gc(conn_, gc_, screen_->root, XCB_GC_GRAPHICS_EXPOSURES, &no_exposures);
    return true;
  }
  ~Display() {
    if (conn_) xcb_disconnect(conn_);
  }
  int width() const { return screen_->width_in_pixels; }
  int height() const { return screen_->height_in_pixels; }
  xcb_connection_t* conn() const { return conn_; }

  // An override-redirect window: no window manager is needed to place it.
  xcb_window_t Window(int x, int y, int w, int h, xcb_pixmap_t background = XCB_NONE) {
    const xcb_window_t win = xcb_generate_id(conn_);
    std::uint32_t values[2] = {background != XCB_NONE ? background : screen_->black_pixel, 1};
    const std::uint32_t mask =
        (background != XCB_NONE ? XCB_CW_BACK_PIXMAP : XCB_CW_BACK_PIXEL) | XCB_CW_OVERRIDE_REDIRECT;
    xcb_create_window(conn_, 24, win, screen_->root, std::int16_t(x), std::int16_t(y), std::uint16_t(w),
                      std::uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, mask, values);
    xcb_map_window(conn_, win);
    return win;
  }
  xcb_pixmap_t Pixmap(const Picture& p) {
    const xcb_pixmap_t pm = xcb_generate_id(conn_);
    xcb_create_pixmap(conn_, 24, pm, screen_->root, std::uint16_t(p.w), std::uint16_t(p.h));
    Put(pm, p, 0, 0, 0, 0, p.w, p.h);
    return pm;
  }
  // Copies the part (sx, sy, w, h) of `p` to (dx, dy) of `drawable`.
  void Put(xcb_drawable_t drawable, const Picture& p, int sx, int sy, int dx, int dy, int w, int h) {
    const std::size_t row_bytes = std::size_t(w) * 4;
    const int rows_per_request = std::max<int>(1, int((max_request_bytes_ - 64) / row_bytes));
    for (int y = 0; y < h; y += rows_per_request) {
      const int n = std::min(rows_per_request, h - y);
      strip_.resize(std::size_t(n) * w);
      for (int r = 0; r < n; ++r)
        std::memcpy(&strip_[std::size_t(r) * w], &p.px[std::size_t(sy + y + r) * p.w + sx], row_bytes);
      xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, gc_, std::uint16_t(w), std::uint16_t(n),
                    std::int16_t(dx), std::int16_t(dy + y), 0, 24, std::uint32_t(row_bytes * n),
                    reinterpret_cast<const std::uint8_t*>(strip_.data()));
    }
  }
  void Copy(xcb_drawable_t d, int sx, int sy, int dx, int dy, int w, int h) {
    xcb_copy_area(conn_, d, d, gc_, std::int16_t(sx), std::int16_t(sy), std::int16_t(dx), std::int16_t(dy),
                  std::uint16_t(w), std::uint16_t(h));
  }
  void Move(xcb_window_t win, int x, int y) {
    const std::uint32_t v[2] = {std::uint32_t(x), std::uint32_t(y)};
    xcb_configure_window(conn_, win, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, v);
  }
  // A round trip: the server has carried out everything sent so far, as after XSync.
  bool Sync() {
    free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    // Drain events (none are selected, but errors arrive here).
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) free(e);
    return !xcb_connection_has_error(conn_);
  }

 private:
  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_gcontext_t gc_ = 0;
  std::size_t max_request_bytes_ = 0;
  std::vector<std::uint32_t> strip_;
};

struct Scene {
  std::chrono::milliseconds period{1000};
  std::function<void(long step)> step;
};

// A small editor window where one character is typed every 120 ms, with a blinking cursor.
Scene Typing(Display& d, std::uint64_t seed) {
  auto font = std::make_shared<Font>(seed);
  auto rng = std::make_shared<Rng>(seed ^ 0x7479);
  constexpr int kCols = 60, kRows = 12, kX = 300, kY = 220;
  const xcb_window_t win = d.Window(kX, kY, kCols * Font::kW + 16, kRows * Font::kH + 16);
  auto page = std::make_shared<Picture>(kCols * Font::kW + 16, kRows * Font::kH + 16, 0xFFFFFF);
  d.Put(win, *page, 0, 0, 0, 0, page->w, page->h);
  auto col = std::make_shared<int>(0), row = std::make_shared<int>(0);
  Scene s;
  s.period = std::chrono::milliseconds(120);
  s.step = [&d, win, font, rng, page, col, row](long step) {
    const int x = 8 + *col * Font::kW, y = 8 + *row * Font::kH;
    // Words of 2 to 9 letters with blanks between them.
    const int glyph = rng->Below(7) == 0 ? 0 : 1 + rng->Below(94);
    font->Draw(*page, x, y, glyph, 0x202020, 0xFFFFFF);
    if (++*col == kCols) {
      *col = 0;
      if (++*row == kRows) {  // a full page: start a new one
        *row = 0;
        std::fill(page->px.begin(), page->px.end(), 0xFFFFFF);
        d.Put(win, *page, 0, 0, 0, 0, page->w, page->h);
      }
    }
    d.Put(win, *page, x, y, x, y, Font::kW, Font::kH);
    // The cursor, on for 4 steps and off for 4 (about 500 ms each).
    const int cx = 8 + *col * Font::kW, cy = 8 + *row * Font::kH;
    const std::uint32_t c = (step / 4) % 2 ? 0xFFFFFF : 0x202020;
    for (int yy = 0; yy < Font::kH; ++yy) page->at(cx, cy + yy) = page->at(cx + 1, cy + yy) = c;
    d.Put(win, *page, cx, cy, cx, cy, 2, Font::kH);
  };
  return s;
}

// A terminal that prints 25 lines a second: the text scrolls up one line with CopyArea and the
// new bottom line is put with PutImage.
Scene Terminal(Display& d, std::uint64_t seed) {
  auto font = std::make_shared<Font>(seed);
  auto rng = std::make_shared<Rng>(seed ^ 0x7465);
  constexpr int kCols = 120, kRows = 40;
  const int w = kCols * Font::kW, h = kRows * Font::kH;
  const xcb_window_t win = d.Window(160, 120, w, h);
  auto line = std::make_shared<Picture>(w, Font::kH);
  Picture blank(w, h, 0x101010);
  d.Put(win, blank, 0, 0, 0, 0, w, h);
  Scene s;
  s.period = std::chrono::milliseconds(40);
  s.step = [&d, win, font, rng, line, w, h](long) {
    std::fill(line->px.begin(), line->px.end(), 0x101010);
    const int len = 10 + rng->Below(kCols - 10);
    const std::uint32_t fg = rng->Below(5) == 0 ? 0x60D060 : 0xD0D0D0;
    for (int c = 0; c < len; ++c)
      font->Draw(*line, c * Font::kW, 0, rng->Below(6) == 0 ? 0 : 1 + rng->Below(94), fg, 0x101010);
    d.Copy(win, 0, Font::kH, 0, 0, w, h - Font::kH);
    d.Put(win, *line, 0, 0, 0, h - Font::kH, w, Font::kH);
  };
  return s;
}

// A 640x480 window dragged over the wallpaper at 60 moves a second along a fixed path; the
// server repaints the uncovered wallpaper from the desktop window's background pixmap.
Scene Drag(Display& d, std::uint64_t seed) {
  Picture content = PhotoLike(640, 480, seed ^ 0x6472);
  for (int y = 0; y < 24; ++y)  // a title bar
    for (int x = 0; x < 640; ++x) content.at(x, y) = 0x3050A0;
  const xcb_pixmap_t pm = d.Pixmap(content);
  const xcb_window_t win = d.Window(0, 100, 640, 480, pm);
  const int span_x = d.width() - 640, span_y = d.height() - 480;
  Scene s;
  s.period = std::chrono::milliseconds(16);
  s.step = [&d, win, span_x, span_y](long step) {
    // Across and back in 8 s (500 steps), bobbing up and down.
    const double t = double(step % 500) / 500.0;
    const double u = t < 0.5 ? t * 2 : 2 - t * 2;
    const int x = int(u * span_x);
    const int y = int(span_y * (0.5 + 0.4 * std::sin(step * 0.02)));
    d.Move(win, x, y);
  };
  return s;
}

// A 640x360 player showing 25 frames a second of moving colour with noise, the worst case for
// change detection and JPEG alike.
Scene Video(Display& d, std::uint64_t seed) {
  constexpr int kW = 640, kH = 360;
  const xcb_window_t win = d.Window(640, 360, kW, kH);
  auto frame = std::make_shared<Picture>(kW, kH);
  auto rng = std::make_shared<Rng>(seed ^ 0x7669);
  Scene s;
  s.period = std::chrono::milliseconds(40);
  s.step = [&d, win, frame, rng](long step) {
    const double ph = step * 0.15;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const double base = 128 + 90 * std::sin(x * 0.01 + ph) * std::cos(y * 0.013 - ph * 0.7);
        const int n = int(rng->Next() >> 58) - 32;  // -32..31
        frame->at(x, y) = Rgb(base + n, 255 - base + n, 100 + n * 2);
      }
    d.Put(win, *frame, 0, 0, 0, 0, kW, kH);
  };
  return s;
}

// A slide show of five full-screen photographs, a new one every 200 ms.
Scene Photo(Display& d, std::uint64_t seed) {
  auto photos = std::make_shared<std::vector<Picture>>();
  for (int i = 0; i < 5; ++i) photos->push_back(PhotoLike(d.width(), d.height(), seed + 100 + i));
  const xcb_window_t win = d.Window(0, 0, d.width(), d.height());
  Scene s;
  s.period = std::chrono::milliseconds(200);
  s.step = [&d, win, photos](long step) {
    const Picture& p = (*photos)[std::size_t(step % 5)];
    d.Put(win, p, 0, 0, 0, 0, p.w, p.h);
  };
  return s;
}

int Usage() {
  std::fprintf(stderr, "usage: scene --scene idle|typing|terminal|drag|video|photo --seconds N [--seed S]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name;
  double seconds = -1;
  std::uint64_t seed = 20261214;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--scene") name = argv[i + 1];
    else if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (a == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
    else return Usage();
  }
  if (name.empty() || !(seconds >= 0) || argc % 2 == 0) return Usage();

  Display d;
  if (!d.Open()) return 1;
  // The wallpaper is the desktop window's background: the server repaints it on its own.
  const xcb_pixmap_t wallpaper = d.Pixmap(PhotoLike(d.width(), d.height(), seed));
  d.Window(0, 0, d.width(), d.height(), wallpaper);

  Scene scene;
  if (name == "idle") scene.step = [](long) {};
  else if (name == "typing") scene = Typing(d, seed);
  else if (name == "terminal") scene = Terminal(d, seed);
  else if (name == "drag") scene = Drag(d, seed);
  else if (name == "video") scene = Video(d, seed);
  else if (name == "photo") scene = Photo(d, seed);
  else return Usage();
  if (!d.Sync()) return 1;
  std::printf("READY\n");
  std::fflush(stdout);

  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  long drawn = 0;
  for (long step = 0;;) {
    const auto due = start + scene.period * step;
    if (due >= end) break;
    std::this_thread::sleep_until(due);
    scene.step(step);
    if (!d.Sync()) {
      std::fprintf(stderr, "scene: lost the display\n");
      return 1;
    }
    ++drawn;
    // Late: continue with the step that the clock calls for.
    const long now_step = long((Clock::now() - start) / scene.period);
    step = std::max(step + 1, now_step);
  }
  std::printf("DONE %ld\n", drawn);
  return 0;
}
