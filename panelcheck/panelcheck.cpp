// panelcheck: tells through its exit status whether an X display can be opened and shows a
// picture, nudges the pointer so that a blanked screen wakes up, or switches keyboard
// auto-repeat.
//
//   panelcheck -d DISPLAY -x AUTHFILE            10 picture, 25 all black, 20 failure
//   panelcheck -d DISPLAY -x AUTHFILE -o M       10 pointer moved 50,50, 20 failure
//   panelcheck -d DISPLAY -o K -r ON|OFF         10 auto-repeat request done, 20 failure

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <stdlib.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace {

constexpr int kActive = 10;
constexpr int kFailed = 20;
constexpr int kBlack = 25;

struct _panelcheck {
  std::optional<std::string> displayKey;    // -d
  std::optional<std::string> authorityKey;  // -x
  std::optional<std::string> argument;      // -r
  std::optional<std::string> command;       // -o
};

void argumentParser(int argc, char** argv, _panelcheck& opts) {
  opterr = 0;  // options we do not know are skipped quietly
  int c;
  while ((c = getopt(argc, argv, "d:x:r:o:")) != -1) {
    switch (c) {
      case 'd': opts.displayKey = optarg; break;
      case 'x': opts.authorityKey = optarg; break;
      case 'r': opts.argument = optarg; break;
      case 'o': opts.command = optarg; break;
      default: break;
    }
  }
}

// Protocol errors are read from the replies; Xlib's default handler would end us with status 1.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }
// A lost connection must not end us with Xlib's status 1 either.
int ConnectionLost(Display*) { _exit(kFailed); }

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

const xcb_screen_t* FirstScreen(xcb_connection_t* c) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  if (!setup) return nullptr;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  return it.rem > 0 ? it.data : nullptr;
}

int BlackScreenTest(xcb_connection_t* c) {
  const xcb_screen_t* screen = FirstScreen(c);
  if (!screen) return kFailed;
  auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, screen->width_in_pixels,
                              screen->height_in_pixels, ~0u);
  std::unique_ptr<xcb_get_image_reply_t, decltype(&free)> reply(xcb_get_image_reply(c, cookie, nullptr), &free);
  if (!reply) return kFailed;
  const uint8_t* data = xcb_get_image_data(reply.get());
  const int length = xcb_get_image_data_length(reply.get());
  if (!data || length <= 0) return kFailed;
  const bool black = std::all_of(data, data + length, [](uint8_t b) { return b == 0; });
  return black ? kBlack : kActive;
}

int NudgePointer(xcb_connection_t* c) {
  const xcb_screen_t* screen = FirstScreen(c);
  if (!screen) return kFailed;
  // Relative move: source is the whole root window, no destination window.
  auto cookie = xcb_warp_pointer_checked(c, screen->root, XCB_NONE, 0, 0, 0, 0, 50, 50);
  if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
    free(error);
    return kFailed;
  }
  xcb_flush(c);
  return kActive;
}

int SetAutoRepeat(xcb_connection_t* c, const std::optional<std::string>& argument) {
  uint32_t mode;
  if (argument == "OFF") {
    std::printf("settings auto repeat OFF \n");
    mode = XCB_AUTO_REPEAT_MODE_OFF;
  } else if (argument == "ON") {
    std::printf("settings auto repeat on \n");
    mode = XCB_AUTO_REPEAT_MODE_ON;
  } else {
    return kFailed;  // no mode chosen: nothing is sent
  }
  std::fflush(stdout);
  auto cookie = xcb_change_keyboard_control_checked(c, XCB_KB_AUTO_REPEAT_MODE, &mode);
  // The check waits until the server has processed the request.
  if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
    free(error);
    return kFailed;
  }
  return kActive;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return kFailed;
  _panelcheck opts;
  argumentParser(argc, argv, opts);
  if (opts.displayKey && setenv("DISPLAY", opts.displayKey->c_str(), 1) != 0) return kFailed;
  if (opts.authorityKey && setenv("XAUTHORITY", opts.authorityKey->c_str(), 1) != 0) return kFailed;

  XSetErrorHandler(IgnoreXError);
  XSetIOErrorHandler(ConnectionLost);
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) return kFailed;
  xcb_connection_t* c = XGetXCBConnection(display.get());
  if (!c || xcb_connection_has_error(c)) return kFailed;

  if (!opts.command) return BlackScreenTest(c);
  if (*opts.command == "M") return NudgePointer(c);
  return SetAutoRepeat(c, opts.argument);
}
