// Pointer position and cursor shape of a Screen.

#include <poll.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>

#include <cerrno>
#include <chrono>

#include <string_view>
#include <unordered_map>

#include "remotecontrol/screen/x_screen.hpp"

namespace rc::screen {

// Maps a cursor name to a shape code by exact, case-sensitive lookup; any name not listed gives 1,
// so "copy", "Xterm" and the empty name all come back as 1. The table is built once, on the first
// call, by the static initializer.
int CursorShapeCode(std::string_view name) {
  static const std::unordered_map<std::string_view, int> table = [] {
    struct Group {
      int code;
      std::initializer_list<std::string_view> names;
    };
    const Group groups[] = {
        {1, {"left_ptr", "arrow", "dnd-none", "top_left_arrow"}},
        {2, {"watch", "progress", "wait"}},
        {3, {"hand2", "hand", "hand1", "pointer"}},
        {5, {"xterm", "text"}},
        {6, {"crosshair", "diamond-cross", "cross-reverse"}},
        {7, {"center_ptr", "sb_up_arrow", "centre_ptr"}},
        {8, {"fleur"}},
        {10, {"c7088f0f3e6c8088236ef8e1e3e70000", "bd_double_arrow", "bottom_right_corner", "top_left_corner"}},
        {11, {"fcf1c3c7cd4491d801f1e1c78f100000", "fd_double_arrow", "bottom_left_corner", "top_right_corner"}},
        {12, {"028006030e0e7ebffc7f7070c0600140", "sb_h_double_arrow", "h_double_arrow", "e-resize", "w-resize",
              "row-resize", "right_side", "left_side"}},
        {13, {"sb_v_double_arrow", "v_double_arrow", "n-resize", "s-resize", "col-resize", "top_side", "bottom_side",
              "base_arrow_up", "base_arrow_down", "based_arrow_down", "based_arrow_up"}},
    };
    std::unordered_map<std::string_view, int> t;
    for (const auto& g : groups)
      for (auto n : g.names) t.emplace(n, g.code);
    return t;
  }();
  const auto it = table.find(name);
  // For example "col-resize" finds group 13, while "copy" misses and falls back to 1.
  return it == table.end() ? 1 : it->second;
}

// Asks for the pointer on the pointer connection and waits for the reply on its socket, at most
// the cursor limit; a reply that comes later is dropped by XCB.
std::optional<Point> XScreen::QueryPointer() {
  std::lock_guard lock(pointer_mu_);
  // A missing or broken pointer connection gives no position rather than a wait.
  if (!pointer_conn_ || pointer_conn_->HasError()) return std::nullopt;
  xcb_connection_t* c = pointer_conn_->get();
  const xcb_query_pointer_cookie_t cookie = xcb_query_pointer(c, root_);
  // The request must leave the buffer before the wait, or the poll below would wait for a reply
  // the server never got.
  xcb_flush(c);
  const auto deadline = queue::Clock::now() + options_.cursor_limit;
  for (;;) {
    void* raw = nullptr;
    xcb_generic_error_t* raw_error = nullptr;
    // A nonzero result means the reply or an error has arrived; an error leaves raw null, which
    // returns no position at the null check below.
    if (xcb_poll_for_reply(c, cookie.sequence, &raw, &raw_error)) {
      XPtr<xcb_query_pointer_reply_t> reply(static_cast<xcb_query_pointer_reply_t*>(raw));
      XPtr<xcb_generic_error_t> error(raw_error);
      // Nothing is selected here, but every client gets the mapping notices.
      while (XPtr<xcb_generic_event_t> e{xcb_poll_for_queued_event(c)}) {
      }
      if (!reply) return std::nullopt;
      return Point{reply->root_x, reply->root_y};
    }
    // Rounding up keeps a remainder such as 0.4 ms as a 1 ms wait instead of giving up with time
    // still left.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - queue::Clock::now()).count();
    if (pointer_conn_->HasError() || left <= 0) break;
    pollfd p{pointer_conn_->fd(), POLLIN, 0};
    // An interrupted poll just loops again; any other poll failure gives up.
    if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
  }
  xcb_discard_reply(c, cookie.sequence);
  return std::nullopt;
}

std::expected<CursorInfo, std::string> XScreen::Cursor() {
  // The position is fresh, but the shape is whatever the event reader last stored, 1 until a
  // cursor event arrives.
  if (auto pos = QueryPointer()) return CursorInfo{*pos, currCursorType_.load()};
  return std::unexpected(std::string(kCursorFailed));
}

void XScreen::UpdateCursorShape(const void* ev) {
  const auto* n = static_cast<const xcb_xfixes_cursor_notify_event_t*>(ev);
  // Only changes of the displayed cursor carry the name used here.
  if (n->subtype != XCB_XFIXES_CURSOR_NOTIFY_DISPLAY_CURSOR) return;
  xcb_connection_t* c = conn_->get();
  // A blocking round trip on the shared connection turns the atom into its name; on failure the
  // stored shape stays unchanged.
  XPtr<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, n->name), nullptr));
  if (!reply) return;
  const std::string_view name(xcb_get_atom_name_name(reply.get()),
                              static_cast<std::size_t>(std::max(0, xcb_get_atom_name_name_length(reply.get()))));
  currCursorType_.store(CursorShapeCode(name));
}

}  // namespace rc::screen
