#pragma once
// Xorg with the dummy video driver: a server with sixteen RandR outputs (DUMMY0..DUMMY15) for
// tests that need several monitors or mode changes. Only DUMMY0 is on at start.

#include <memory>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"
#include "testing/x_server.hpp"

namespace rc::testing {

class DummyXorg {
 public:
  // depth: 24 or 16; the virtual framebuffer can grow up to virtual_width x virtual_height.
  explicit DummyXorg(int depth = 24, int virtual_width = 4096, int virtual_height = 2160,
                     std::vector<std::string> extra_args = {"-noreset"});
  XServer& server() { return *server_; }

  // Runs xrandr with `args` against the server; true when it succeeded.
  bool Xrandr(const std::vector<std::string>& args) const;
  // Output DUMMY<n> with a mode of width x height at (x, y).
  struct Placement {
    int n, width, height, x, y;
  };
  // Turns the outputs on as placed, in one step (xrandr moves a layout so that its left and top
  // edges are at 0), adding the modes first.
  bool SetOutputs(const std::vector<Placement>& outputs) const;

 private:
  TempDir dir_;
  std::unique_ptr<XServer> server_;
};

}  // namespace rc::testing
