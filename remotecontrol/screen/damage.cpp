#include "remotecontrol/screen/damage.hpp"

#include "internal/logger/logger.hpp"

namespace rc::screen {

std::unique_ptr<DamageTracker> DamageTracker::Open(const std::string& display, const std::string& xauthority) {
  auto conn = XConnection::Open(display, xauthority);
  if (!conn) return nullptr;
  xcb_connection_t* c = (*conn)->get();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_damage_id);
  if (!ext || !ext->present) return nullptr;
  XPtr<xcb_damage_query_version_reply_t> version(
      xcb_damage_query_version_reply(c, xcb_damage_query_version(c, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION),
                                     nullptr));
  const xcb_screen_t* root = RootScreen(**conn);
  if (!version || !root) return nullptr;
  const xcb_damage_damage_t damage = xcb_generate_id(c);
  // Bounding-box reports: one event whenever the drawn area grows, few events on a busy screen.
  if (XPtr<xcb_generic_error_t> err(xcb_request_check(
          c, xcb_damage_create_checked(c, damage, root->root, XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX)));
      err) {
    return nullptr;
  }
  logger::Println("screen::damage::", " tracking drawn areas");
  return std::unique_ptr<DamageTracker>(new DamageTracker(std::move(*conn), damage, ext->first_event));
}

DamageTracker::~DamageTracker() {
  if (!conn_->HasError()) {
    xcb_damage_destroy(conn_->get(), damage_);
    xcb_flush(conn_->get());
  }
}

void DamageTracker::Collect(const xcb_generic_event_t& e, std::vector<Rectangle>& drawn) const {
  if ((e.response_type & 0x7f) != event_base_ + XCB_DAMAGE_NOTIFY) return;
  const auto& n = reinterpret_cast<const xcb_damage_notify_event_t&>(e);
  if (n.area.width == 0 || n.area.height == 0) return;
  drawn.push_back(image::Rect(n.area.x, n.area.y, n.area.x + n.area.width, n.area.y + n.area.height));
}

std::optional<std::vector<Rectangle>> DamageTracker::Take() {
  xcb_connection_t* c = conn_->get();
  // What was reported after the last clear is still in the drawn region: later drawing inside
  // those boxes brings no report of its own.
  std::vector<Rectangle> drawn = std::move(sinceClear_);
  sinceClear_.clear();
  while (XPtr<xcb_generic_event_t> e{xcb_poll_for_event(c)}) Collect(*e, drawn);
  if (conn_->HasError()) return std::nullopt;
  // The first drawing after a clear always brings a report (the drawn box grows from empty), so
  // with no box in hand nothing was drawn since the last clear, and an idle screen costs no
  // round trip. A report still on its way is read at the next call.
  if (drawn.empty()) return drawn;
  // Clearing and then reading every report up to a round trip loses nothing: drawing before the
  // clear lies inside the boxes in hand, drawing after it is reported anew.
  xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
  XPtr<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  if (!sync || conn_->HasError()) return std::nullopt;
  while (XPtr<xcb_generic_event_t> e{xcb_poll_for_event(c)}) Collect(*e, sinceClear_);
  drawn.insert(drawn.end(), sinceClear_.begin(), sinceClear_.end());
  return drawn;
}

}  // namespace rc::screen
