#pragma once
// Screen rectangles of the desktop UI's on-screen dialogs, which viewer clicks must not reach.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "remotecontrol/image/geometry.hpp"

namespace rc::input {

// One dialog: its id and its corners (Max is x + width, y + height).
struct blockMouseInput {
  std::string identifier;
  image::Rectangle rect;
};
std::string log_text(const blockMouseInput& b);

class DialogRegions {
 public:
  // "dialog_position <id> <x> <y> <width> <height>"; malformed texts change nothing.
  void AddActiveDialog(std::string_view text);
  // "delete_dialog <id>".
  void DeleteActiveDialog(std::string_view text);
  // True when (x, y) lies strictly inside some dialog rectangle.
  bool isWitingRange(long long x, long long y) const;

  std::map<std::string, blockMouseInput> Snapshot() const;

 private:
  mutable std::mutex inMutex_;
  std::map<std::string, blockMouseInput> activeDialogList_;
};

}  // namespace rc::input
