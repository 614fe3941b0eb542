// A viewer's choice of monitors: which are watched, live, thumbnails or on the main canvas, the
// grid of all monitors, and its requests for a full image.

#include <charconv>

#include "remotecontrol/protocol/fields.hpp"
#include "remotecontrol/remotecontrolagent.hpp"

namespace rc::agent {

namespace {

constexpr const char* kMonitorCommandsTag = "RemoteControlAgent::parseLiveMonitor::";

}  // namespace

// Tries each message form in a fixed order and returns true as soon as one matches. True also
// comes back when the index names no monitor or the grid cannot be encoded, so the line counts as
// handled with nothing changed. False means no form matched or the share-active number was
// malformed.
bool RemoteControlAgent::parseLiveMonitor(const std::string& line) {
  if (auto live = parser_.ParseLiveStatus(line); live.ok) {
    logger::Println(kMonitorCommandsTag, std::string(" live is disabled by default"));
    params::Status setting = params::Status::Disabled;
    if (live.on) {
      logger::Println(kMonitorCommandsTag, std::string(" live monitor is enabled"));
      setting = params::Status::Enabled;
    }
    // The send result is not checked, so the line counts as handled whether or not the channel
    // took the setting.
    setLiveMonitor_.try_send(setting);
    return true;
  }
  if (auto m = parser_.ParseLiveMonitor(line); m.ok) {
    logger::Println(kMonitorCommandsTag, std::string(" parsed monitor satus "), m.monitor);
    bool known = false;
    {
      std::lock_guard lock(mu_);
      // A negative or past-the-end index changes nothing and sends no status or refresh.
      if (m.monitor >= 0 && static_cast<std::size_t>(m.monitor) < currentMonitor_.size()) {
        currentMonitor_[static_cast<std::size_t>(m.monitor)].IsLive = m.on;
        known = true;
      }
    }
    if (known) {
      // The status code is 1 when live is turned on and 2 when it is turned off.
      OfferMonitorStatus({m.monitor, m.on ? 1 : 2, false});
      SendMonitorRefresh(kMonitorCommandsTag);
    }
    return true;
  }
  if (line.starts_with("FWD SHARE_ACTIVE_MONITOR")) {
    // Takes the word after the command words. For "FWD SHARE_ACTIVE_MONITOR 2" that is "2", which
    // handleActiveMonitor reads as a 1-based number.
    const auto word = protocol::fields::At(line, 2);
    if (!word || word->empty()) return false;
    int n = 0;
    // The whole word must be digits, so "2x" or "+2" fail here; a missing or empty word fails at
    // the line above.
    const auto [end, ec] = std::from_chars(word->data(), word->data() + word->size(), n);
    if (ec != std::errc() || end != word->data() + word->size()) {
      logger::Println(kMonitorCommandsTag, std::string(" error parsing monitor id "), std::string(*word));
      return false;
    }
    handleActiveMonitor(n);
    return true;
  }
  if (auto t = parser_.ParseThumbnail(line); t.ok) {
    logger::Println(kMonitorCommandsTag, std::string(" parsed thumbnail message"));
    bool known = false;
    {
      std::lock_guard lock(mu_);
      // The index is checked again under the second lock because currentMonitor_ can change while
      // OfferMonitorStatus runs without the lock.
      known = t.monitor >= 0 && static_cast<std::size_t>(t.monitor) < currentMonitor_.size();
    }
    if (known) {
      OfferMonitorStatus({t.monitor, 3, t.on});
      bool fullImage = false;
      {
        std::lock_guard lock(mu_);
        if (static_cast<std::size_t>(t.monitor) < currentMonitor_.size()) {
          auto& monitor = currentMonitor_[static_cast<std::size_t>(t.monitor)];
          // Turning a thumbnail off marks the monitor as shared and asks for a full image; turning
          // it on only clears IsShared.
          monitor.IsShared = !t.on;
          fullImage = !t.on;
        }
      }
      if (fullImage) {
        logger::Println(kMonitorCommandsTag, std::string(" adding thumbnail to maincanvs "), t.monitor);
        RequestFullImage();
      }
      SendMonitorRefresh(kMonitorCommandsTag);
    }
    return true;
  }
  if (auto n = parser_.ParseMonitorNotify(line); n.ok) {
    logger::Println(kMonitorCommandsTag, std::string(" parsed monitor notify"));
    {
      std::lock_guard lock(mu_);
      if (n.monitor >= 0 && static_cast<std::size_t>(n.monitor) < currentMonitor_.size()) {
        currentMonitor_[static_cast<std::size_t>(n.monitor)].IsMonitored = n.on;
      }
    }
    SendMonitorRefresh(kMonitorCommandsTag);
    return true;
  }
  if (line == "FWD GRID_VIEW") {
    logger::Println(kMonitorCommandsTag, std::string("switch view"));
    // The grid is built from a snapshot copy, so the lock is not held while encoding.
    const std::vector<screen::Monitor> monitors = Monitors();
    auto grid = encoder_.GridView(monitors);
    if (!grid) {
      logger::Println(kMonitorCommandsTag, std::string("error switching to grid view"), grid.error());
      return true;
    }
    // Every monitor is offered status 1, but only those the channel actually took are marked
    // shared; a full channel leaves the rest as they were.
    for (std::size_t j = 0; j < monitors.size(); ++j) {
      bool taken = false;
      OfferMonitorStatus({static_cast<int>(j), 1, false}, &taken);
      if (!taken) continue;
      std::lock_guard lock(mu_);
      if (j < currentMonitor_.size()) currentMonitor_[j].IsShared = true;
    }
    WriteString(*grid);
    return true;
  }
  return false;
}

void RemoteControlAgent::handleViewerRes() {
  // A resolution change from the viewer asks for a full image only while the image writer runs.
  if (share_.imgWriterRunning.load()) RequestFullImage();
}

void RemoteControlAgent::handleRefresh() { RequestFullImage(); }

}  // namespace rc::agent
