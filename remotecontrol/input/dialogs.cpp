/*
 * Keeps the on-screen dialog rectangles keyed by dialog id, parsed from text commands, and answers
 * whether a point falls inside one. Every access to the map goes through one mutex, so adds,
 * deletes, point tests and snapshots may come from different tasks.
 */
#include "remotecontrol/input/dialogs.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/logger/logger.hpp"
#include "internal/logger/outside_value.hpp"
#include "remotecontrol/protocol/fields.hpp"

namespace rc::input {

namespace {

// A decimal integer with an optional sign, and nothing else.
std::optional<long long> Integer(std::string_view w) {
  // One leading '+' is dropped, since from_chars takes a '-' but not a '+'; the check below then
  // turns down "++1" and a lone "+".
  if (!w.empty() && w.front() == '+') w.remove_prefix(1);
  if (w.empty() || w.front() == '+') return std::nullopt;
  long long v = 0;
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  // Trailing text, such as a newline, leaves end short of the view's end and fails the parse.
  if (ec != std::errc() || end != w.data() + w.size()) return std::nullopt;
  return v;
}

bool FitsInt(long long v) {
  return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max();
}

}  // namespace

std::string log_text(const blockMouseInput& b) {
  return fmt::format("{{{} {} {} {} {}}}", b.identifier, b.rect.Min.X, b.rect.Min.Y, b.rect.Max.X, b.rect.Max.Y);
}

void DialogRegions::AddActiveDialog(std::string_view text) {
  const auto w = protocol::fields::Words(text);
  if (w.size() < 6) return;
  const auto x = Integer(w[2]), y = Integer(w[3]), width = Integer(w[4]), height = Integer(w[5]);
  // Below, each value is tested before the sums x + width and y + height, so those sums add
  // int-range numbers and cannot overflow long long; width 2147483647 at x 10 passes alone but
  // fails the sum test.
  if (!x || !y || !width || !height) return;
  // Corners that do not fit a screen coordinate are no dialog of this desktop.
  if (!FitsInt(*x) || !FitsInt(*y) || !FitsInt(*width) || !FitsInt(*height) || !FitsInt(*x + *width) ||
      !FitsInt(*y + *height)) {
    return;
  }
  // Max is the far corner: x 10, y 20, width 100, height 50 give (10,20)-(110,70).
  blockMouseInput b{std::string(w[1]),
                    image::Rectangle{{static_cast<int>(*x), static_cast<int>(*y)},
                                     {static_cast<int>(*x + *width), static_cast<int>(*y + *height)}}};
  std::lock_guard lock(inMutex_);
  // Only a new id is logged; a repeated id replaces the old rectangle without a log line.
  if (!activeDialogList_.contains(b.identifier)) logger::Println("input::AddActiveDialog::", b);
  activeDialogList_[b.identifier] = std::move(b);
}

void DialogRegions::DeleteActiveDialog(std::string_view text) {
  const auto w = protocol::fields::Words(text);
  if (w.size() < 2) return;
  std::lock_guard lock(inMutex_);
  auto it = activeDialogList_.find(std::string(w[1]));
  if (it != activeDialogList_.end()) {
    logger::Println("input::DeleteActiveDialog::", " got dialog  ", w[1]);
    activeDialogList_.erase(it);
  } else {
    logger::Println("input::DeleteActiveDialog::", " error getting active dialog ", logger::Outside(text));
  }
}

bool DialogRegions::isWitingRange(long long x, long long y) const {
  std::lock_guard lock(inMutex_);
  for (const auto& [id, b] : activeDialogList_) {
    if (b.rect.Min.X < x && x < b.rect.Max.X && b.rect.Min.Y < y && y < b.rect.Max.Y) return true;
  }
  return false;
}

std::map<std::string, blockMouseInput> DialogRegions::Snapshot() const {
  std::lock_guard lock(inMutex_);
  return activeDialogList_;
}

}  // namespace rc::input
