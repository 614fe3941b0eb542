/*
 * Lists the monitors that RandR reports as connected outputs driven by a CRTC with a nonzero mode,
 * ordered by their left edge. When RandR is absent, fails or yields nothing, a single monitor
 * covering the whole root stands in. Discovery also subscribes the root, on the given connection,
 * to structure events and RandR screen-change notices, and every monitor found starts as live.
 */
#include "remotecontrol/screen/monitors.hpp"

#include <xcb/randr.h>

#include <algorithm>

namespace rc::screen {

namespace {

// A larger output count is treated as a failed query, which leads to the root-sized fallback.
constexpr int kMaxOutputs = 1024;

std::vector<Monitor> FromRandr(const XConnection& conn, const xcb_screen_t& root) {
  xcb_connection_t* c = conn.get();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (!ext || !ext->present) return {};
  XPtr<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 4), nullptr));
  if (!version) return {};

  // The subscriptions are made before any later step can fail, so they stay in place even when the
  // fallback is used.
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, root.root, XCB_CW_EVENT_MASK, &mask);
  xcb_randr_select_input(c, root.root, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
  xcb_flush(c);

  XPtr<xcb_randr_get_screen_resources_current_reply_t> res(xcb_randr_get_screen_resources_current_reply(
      c, xcb_randr_get_screen_resources_current(c, root.root), nullptr));
  if (!res) return {};
  const int n = xcb_randr_get_screen_resources_current_outputs_length(res.get());
  if (n < 0 || n > kMaxOutputs) return {};
  const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(res.get());
  // Passing the resources' timestamp to every query ties all answers to one configuration.
  const xcb_timestamp_t ts = res->config_timestamp;

  std::vector<Monitor> out;
  for (int i = 0; i < n; ++i) {
    XPtr<xcb_randr_get_output_info_reply_t> info(
        xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, outputs[i], ts), nullptr));
    if (!info || info->crtc == XCB_NONE || info->connection == XCB_RANDR_CONNECTION_DISCONNECTED) continue;
    XPtr<xcb_randr_get_crtc_info_reply_t> crtc(
        xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, info->crtc, ts), nullptr));
    // A CRTC without a mode has no area to capture.
    if (!crtc || crtc->width == 0 || crtc->height == 0) continue;
    Monitor m;
    // For example, a CRTC at x 1024 with width 1280 and height 1024 covers 1024..2304 by 0..1024.
    m.Resolution = {{crtc->x, crtc->y}, {crtc->x + crtc->width, crtc->y + crtc->height}};
    m.IsLive = true;
    // Left to right; monitors that share a left edge keep the order RandR lists them in.
    const auto byLeftEdge = [](const Monitor& a, const Monitor& b) { return a.Resolution.Min.X < b.Resolution.Min.X; };
    // upper_bound places a monitor after any with the same left edge, so e.g. two outputs at x 0
    // stay in RandR's order.
    out.insert(std::upper_bound(out.begin(), out.end(), m, byLeftEdge), m);
  }
  return out;
}

}  // namespace

std::vector<Monitor> DiscoverMonitors(const XConnection& conn, const xcb_screen_t& root) {
  std::vector<Monitor> out = FromRandr(conn, root);
  // An empty result, whatever its cause, becomes one monitor of the root's size.
  if (out.empty()) {
    Monitor m;
    m.Resolution = {{0, 0}, {root.width_in_pixels, root.height_in_pixels}};
    m.IsLive = true;
    out.push_back(m);
  }
  return out;
}

}  // namespace rc::screen
