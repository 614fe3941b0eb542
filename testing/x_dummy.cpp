#include "testing/x_dummy.hpp"

#include <fstream>

namespace rc::testing {

DummyXorg::DummyXorg(int depth, int virtual_width, int virtual_height, std::vector<std::string> extra_args) {
  const auto conf = dir_.path() / "xorg.conf";
  std::ofstream(conf) << "Section \"ServerFlags\"\n"
                         "  Option \"AutoAddDevices\" \"false\"\n"
                         "  Option \"AutoAddGPU\" \"false\"\n"
                         "  Option \"DontVTSwitch\" \"true\"\n"
                         "EndSection\n"
                         "Section \"Device\"\n"
                         "  Identifier \"dummy\"\n"
                         "  Driver \"dummy\"\n"
                         "  VideoRam 512000\n"
                         "EndSection\n"
                         "Section \"Monitor\"\n"
                         "  Identifier \"mon\"\n"
                         "  HorizSync 5.0-1000.0\n"
                         "  VertRefresh 5.0-200.0\n"
                         "EndSection\n"
                         "Section \"Screen\"\n"
                         "  Identifier \"screen\"\n"
                         "  Device \"dummy\"\n"
                         "  Monitor \"mon\"\n"
                         "  DefaultDepth "
                      << depth
                      << "\n"
                         "  SubSection \"Display\"\n"
                         "    Depth "
                      << depth << "\n    Virtual " << virtual_width << " " << virtual_height
                      << "\n"
                         "  EndSubSection\n"
                         "EndSection\n";
  XServerOptions o;
  o.binary = "Xorg";
  o.screen_args = {"-config", conf.string(), "-logfile", (dir_.path() / "xorg.log").string(), "-novtswitch",
                   "-sharevts"};
  o.extra_args = std::move(extra_args);
  server_ = std::make_unique<XServer>(o);
}

bool DummyXorg::Xrandr(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"xrandr"};
  argv.insert(argv.end(), args.begin(), args.end());
  return server_->Run(argv) == 0;
}

bool DummyXorg::SetOutput(int n, int width, int height, int x, int y) const {
  const std::string output = "DUMMY" + std::to_string(n);
  const std::string mode = std::to_string(width) + "x" + std::to_string(height);
  // The mode may already be known to the output; only the last step must succeed.
  Xrandr({"--addmode", output, mode});
  return Xrandr({"--output", output, "--mode", mode, "--pos", std::to_string(x) + "x" + std::to_string(y)});
}

}  // namespace rc::testing
