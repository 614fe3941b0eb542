#pragma once
// Which parts of the root window were drawn since the last look, from the X server's DAMAGE
// extension on a connection of its own. Lets the capture skip monitors where nothing was drawn.

#include <xcb/damage.h>

#include <memory>
#include <optional>
#include <vector>

#include "remotecontrol/screen/monitor.hpp"
#include "remotecontrol/screen/x_connection.hpp"

namespace rc::screen {

class DamageTracker {
 public:
  // Null when the server has no DAMAGE extension or the connection fails.
  static std::unique_ptr<DamageTracker> Open(const std::string& display, const std::string& xauthority);
  ~DamageTracker();
  DamageTracker(const DamageTracker&) = delete;
  DamageTracker& operator=(const DamageTracker&) = delete;

  // The areas drawn since the previous call (root coordinates; empty when nothing was drawn), or
  // nothing when that is not known, which counts as everything drawn. One caller at a time.
  std::optional<std::vector<Rectangle>> Take();

 private:
  DamageTracker(XConnectionPtr conn, xcb_damage_damage_t damage, std::uint8_t event_base)
      : conn_(std::move(conn)), damage_(damage), event_base_(event_base) {}
  // Adds the area of a DAMAGE report; other events are skipped.
  void Collect(const xcb_generic_event_t& e, std::vector<Rectangle>& drawn) const;
  XConnectionPtr conn_;
  xcb_damage_damage_t damage_;
  std::uint8_t event_base_;
  std::vector<Rectangle> sinceClear_;  // boxes reported after the last clear
};

}  // namespace rc::screen
