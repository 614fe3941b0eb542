#pragma once
// A technician's viewer behind the stand-in gateway: acknowledges every screen-images frame the
// moment it arrives, paints the frames onto one canvas per monitor on a task of its own, and
// saves the canvases as PNG files.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/gateway/stand_in_gateway.hpp"

namespace rc::testing {

struct ViewerOptions {
  // Where PNG files go; empty: none are written.
  std::filesystem::path png_dir;
  // Save a monitor's canvas after every Nth frame painted on it; 0: only the final pictures.
  int png_every = 0;
};

struct ViewerStats {
  std::int64_t frames = 0;      // well-formed screen-images frames, each acknowledged
  std::int64_t bytes = 0;       // their size on the wire
  std::int64_t bad_frames = 0;  // rejected by the frame reader or the JPEG decoder
  std::int64_t dropped = 0;     // not painted: the painter fell too far behind
  std::int64_t last_image_time = 0;
  std::chrono::steady_clock::time_point first_frame_at;  // arrival of the first and the last frame
  std::chrono::steady_clock::time_point last_frame_at;
  int png_files = 0;
  std::vector<std::string> errors;  // the first few, for the log
  std::vector<std::string> resolutions;  // "<monitor from 1>:<width>x<height>" of each canvas

  // Frames per second from the first frame to the last; 0 with fewer than two frames.
  double StreamingRate() const;
};

class ScriptedViewer {
 public:
  // Starts watching the agent's messages on `gateway`, which must outlive the viewer.
  ScriptedViewer(StandInGateway& gateway, ViewerOptions options);
  ~ScriptedViewer();
  ScriptedViewer(const ScriptedViewer&) = delete;
  ScriptedViewer& operator=(const ScriptedViewer&) = delete;

  ViewerStats Stats() const;
  // Stops watching, paints what has arrived, saves each monitor's final picture ("final.png",
  // "monitor2-final.png", ...) and returns the totals. Later calls return the same totals.
  ViewerStats Finish();

  struct State;

 private:
  StandInGateway& gateway_;
  std::shared_ptr<State> state_;
  std::jthread painter_;
};

}  // namespace rc::testing
