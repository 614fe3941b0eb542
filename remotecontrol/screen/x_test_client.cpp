/*
 * Test-side X client. The constructor opens its own connection to the test server and records the
 * root window, its depth, and that depth's bits per pixel and scanline pad, which Fill uses to
 * pack pixels as the server expects. It also negotiates XFixes 5.0 when the server has it, so
 * cursor names can be set. Each drawing method ends in Sync, a round trip that returns only after
 * the server has handled all earlier requests. The free functions build Options with short timers
 * and compare a captured image with a pattern through Quantized.
 */
#include "remotecontrol/screen/x_test_client.hpp"

#include <xcb/xfixes.h>

#include <stdexcept>
#include <vector>

#include "remotecontrol/screen/pixel_format.hpp"

namespace rc::screen::testclient {

XTestClient::XTestClient(const rc::testing::XServer& server) {
  auto conn = XConnection::Open(server.display(), server.auth_file());
  if (!conn) throw std::runtime_error("test client cannot connect: " + conn.error());
  conn_ = *conn;
  const xcb_screen_t* s = RootScreen(*conn_);
  root_ = s->root;
  depth_ = s->root_depth;
  const auto f = FindFormatByDepth(xcb_get_setup(c()), depth_);
  bpp_ = f->bits_per_pixel;
  pad_ = f->scanline_pad;
  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c(), &xcb_xfixes_id);
  // XFixes requires the version query before its other requests; the reply is fetched only to
  // finish that exchange and is freed at once.
  if (xfixes && xfixes->present)
    XPtr<xcb_xfixes_query_version_reply_t>(xcb_xfixes_query_version_reply(c(), xcb_xfixes_query_version(c(), 5, 0), nullptr));
}

std::uint32_t XTestClient::Quantized(std::uint32_t rgb) const {
  // At depth 16 only 5 bits of red and blue and 6 of green survive, so the low bits are cleared:
  // 0x123456 becomes 0x103450. Other depths keep all 24 bits.
  if (depth_ != 16) return rgb & 0xffffff;
  const std::uint32_t r = (rgb >> 16) & 0xf8, g = (rgb >> 8) & 0xfc, b = rgb & 0xf8;
  return (r << 16) | (g << 8) | b;
}

void XTestClient::Fill(const image::Rectangle& area, const Pattern& pattern) {
  const PixelLayout layout{ImgFormat::Unknown, bpp_, pad_};
  const long long stride = RowBytes(layout, area.Dx());
  // The largest request in bytes (the length is counted in 4-byte units), less a 64-byte margin
  // for the request's own fields.
  const long long max_bytes = static_cast<long long>(xcb_get_maximum_request_length(c())) * 4 - 64;
  // Rows per PutImage so each request fits, and at least one row even when a single row exceeds
  // the limit: 262076 bytes with 4000-byte rows gives 65 rows.
  const int rows_per_put = static_cast<int>(std::max(1LL, max_bytes / stride));
  const xcb_gcontext_t gc = xcb_generate_id(c());
  xcb_create_gc(c(), gc, root_, 0, nullptr);
  for (int y0 = area.Min.Y; y0 < area.Max.Y; y0 += rows_per_put) {
    const int rows = std::min(rows_per_put, area.Max.Y - y0);
    // Zero-filled, so the pad bytes at each row's end and the fourth byte of 32-bit pixels stay 0.
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(stride * rows), 0);
    for (int dy = 0; dy < rows; ++dy) {
      for (int x = area.Min.X; x < area.Max.X; ++x) {
        const std::uint32_t rgb = pattern(x, y0 + dy);
        // Byte offset of the pixel: dy times the stride, plus the column times the bytes per
        // pixel.
        std::uint8_t* p = buf.data() + dy * stride + (x - area.Min.X) * (bpp_ / 8);
        if (bpp_ == 16) {
          // Packs 0xRRGGBB as RGB565 (the top 5 bits of red, 6 of green, 5 of blue) and writes it
          // low byte first.
          const std::uint16_t v = static_cast<std::uint16_t>(((rgb >> 8) & 0xf800) | ((rgb >> 5) & 0x7e0) | ((rgb >> 3) & 0x1f));
          p[0] = static_cast<std::uint8_t>(v);
          p[1] = static_cast<std::uint8_t>(v >> 8);
        } else {
          // Blue, green, then red in byte order; at 32 bits per pixel the fourth byte stays 0.
          p[0] = static_cast<std::uint8_t>(rgb);
          p[1] = static_cast<std::uint8_t>(rgb >> 8);
          p[2] = static_cast<std::uint8_t>(rgb >> 16);
        }
      }
    }
    xcb_put_image(c(), XCB_IMAGE_FORMAT_Z_PIXMAP, root_, gc, static_cast<std::uint16_t>(area.Dx()),
                  static_cast<std::uint16_t>(rows), static_cast<std::int16_t>(area.Min.X), static_cast<std::int16_t>(y0),
                  0, static_cast<std::uint8_t>(depth_), static_cast<std::uint32_t>(buf.size()), buf.data());
  }
  // The drawing requests are only queued here; Sync below waits until the server has carried them
  // out.
  xcb_free_gc(c(), gc);
  Sync();
}

xcb_window_t XTestClient::CreateWindow(const image::Rectangle& r) {
  const xcb_window_t w = xcb_generate_id(c());
  xcb_create_window(c(), XCB_COPY_FROM_PARENT, w, root_, static_cast<std::int16_t>(r.Min.X),
                    static_cast<std::int16_t>(r.Min.Y), static_cast<std::uint16_t>(r.Dx()),
                    static_cast<std::uint16_t>(r.Dy()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0,
                    nullptr);
  // Sync returns only after the server has created and mapped the window.
  xcb_map_window(c(), w);
  Sync();
  return w;
}

void XTestClient::Configure(xcb_window_t w, int x, int y, int width, int height) {
  const std::uint32_t v[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                             static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  xcb_configure_window(c(), w,
                       XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, v);
  Sync();
}

void XTestClient::SetRootCursor(const std::string& name) {
  const xcb_font_t font = xcb_generate_id(c());
  // Opens the server's font named "cursor", from which the glyph cursor is built.
  xcb_open_font(c(), font, 6, "cursor");
  const xcb_cursor_t cur = xcb_generate_id(c());
  xcb_create_glyph_cursor(c(), cur, font, font, 68, 69, 0, 0, 0, 0xffff, 0xffff, 0xffff);
  // XFixes attaches the name to the cursor, and it is reported back with the cursor's image.
  xcb_xfixes_set_cursor_name(c(), cur, static_cast<std::uint16_t>(name.size()), name.data());
  xcb_change_window_attributes(c(), root_, XCB_CW_CURSOR, &cur);
  // Freeing both right after use is allowed: the root window keeps its own reference to the
  // cursor.
  xcb_free_cursor(c(), cur);
  xcb_close_font(c(), font);
  Sync();
}

void XTestClient::MovePointer(int x, int y) {
  // No source window and the root as destination, so (x, y) are absolute root coordinates.
  xcb_warp_pointer(c(), XCB_NONE, root_, 0, 0, 0, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
  Sync();
}

void XTestClient::Sync() {
  // GetInputFocus has a reply, and waiting for it means all earlier requests were processed; the
  // reply is freed at once.
  XPtr<xcb_get_input_focus_reply_t> r(xcb_get_input_focus_reply(c(), xcb_get_input_focus(c()), nullptr));
}

Options TestOptions(const rc::testing::XServer& server, bool shm) {
  Options o;
  o.display = server.display();
  o.xauthority = server.auth_file();
  o.use_shm = shm;
  o.window_tick = std::chrono::milliseconds(20);
  o.root_resize_delay = std::chrono::milliseconds(10);
  return o;
}

std::uint32_t TestPattern(int x, int y) {
  // Red comes from 7x + y, green from 3y and blue from x XOR y, each kept to its low 8 bits: pixel
  // (1, 2) is 0x090603.
  return (static_cast<std::uint32_t>(x * 7 + y) & 0xff) << 16 | (static_cast<std::uint32_t>(y * 3) & 0xff) << 8 |
         (static_cast<std::uint32_t>(x ^ y) & 0xff);
}

::testing::AssertionResult ShowsPattern(const image::BinaryImage& img, const XTestClient& client, image::Point origin,
                                        const Pattern& pattern) {
  const auto b = img.Bounds();
  for (int y = b.Min.Y; y < b.Max.Y; ++y) {
    for (int x = b.Min.X; x < b.Max.X; ++x) {
      const auto c = image::ToRGBA(img.At(x, y));
      // Keeps the high byte of each 16-bit channel from ToRGBA, rebuilding 0xRRGGBB.
      const std::uint32_t got = (c.R >> 8) << 16 | (c.G >> 8) << 8 | (c.B >> 8);
      // Adds the origin to the image's coordinates to find the root pixel that was drawn there.
      const std::uint32_t want = client.Quantized(pattern(x + origin.X, y + origin.Y));
      // Stops at the first differing pixel and reports both values in hex.
      if (got != want)
        return ::testing::AssertionFailure() << "pixel (" << x << "," << y << ") is " << std::hex << got
                                             << ", drawn " << want;
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace rc::screen::testclient
