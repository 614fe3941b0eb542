/*
 * Writes an xorg.conf for the dummy video driver into the object's own temporary folder and starts
 * an XServer from it, keeping the log in the same folder. Xrandr runs the xrandr program against
 * that server through XServer::Run. SetOutputs builds on Xrandr: it adds each mode, then switches
 * every output on in a single call, then runs a query so the new state is published.
 */
#include "testing/x_dummy.hpp"

#include <fstream>

namespace rc::testing {

DummyXorg::DummyXorg(int depth, int virtual_width, int virtual_height, std::vector<std::string> extra_args) {
  const auto conf = dir_.path() / "xorg.conf";
  // The same depth goes into DefaultDepth and the Display subsection; Virtual caps how large RandR
  // can grow the framebuffer, and the generous sync ranges let the dummy monitor accept any mode
  // asked for.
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
  o.binary = "/usr/bin/Xorg";
  // These configure the screen; extra_args stays separate so that callers can replace the default
  // "-noreset" without touching the config.
  o.screen_args = {"-config", conf.string(), "-logfile", (dir_.path() / "xorg.log").string(), "-novtswitch",
                   "-sharevts"};
  o.extra_args = std::move(extra_args);
  server_ = std::make_unique<XServer>(o);
}

bool DummyXorg::Xrandr(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"/usr/bin/xrandr"};
  argv.insert(argv.end(), args.begin(), args.end());
  return server_->Run(argv) == 0;
}

bool DummyXorg::SetOutputs(const std::vector<Placement>& outputs) const {
  std::vector<std::string> args;
  for (const auto& p : outputs) {
    // For example, Placement{1, 1920, 1080, 1920, 0} gives output DUMMY1, mode "1920x1080" and
    // "--pos 1920x0".
    const std::string output = "DUMMY" + std::to_string(p.n);
    const std::string mode = std::to_string(p.width) + "x" + std::to_string(p.height);
    // The output may know the mode already; only the final step must succeed.
    Xrandr({"--addmode", output, mode});
    args.insert(args.end(), {"--output", output, "--mode", mode, "--pos", std::to_string(p.x) + "x" + std::to_string(p.y)});
  }
  // Every output goes into one xrandr call, so the whole layout is applied at once.
  if (!Xrandr(args)) return false;
  // The driver reports an output's connection state as of the last poll; a full query polls, so
  // that clients reading the current resources see the outputs connected.
  return Xrandr({"-q"});
}

}  // namespace rc::testing
