// The agent's dispatcher, both chains, with the real parsers: each input line goes through an
// agent that shares two monitors, whose input object is a checking stand-in and whose UI pipe
// has a reader here; there is no gateway connection, so replies are dropped. Lines that
// start a screen share, end the session or change roles (QS, ATT, ACT, STOPMEET) are left out:
// they start tasks, pages and child programs that belong to a live session.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "remotecontrol/params.hpp"
#include "remotecontrol/protocol/parsers.hpp"
#include "remotecontrol/remotecontrolagent.hpp"

#include "fuzz/fuzz_check.hpp"

namespace {

const rc::screen::Monitor kMonitors[] = {{{{0, 0}, {1920, 1080}}, false, true, true},
                                         {{{1920, 0}, {3200, 1024}}, false, true, false}};

std::int64_t Clamped(std::int64_t v) { return std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX); }

// Checks every event where the agent hands it to the X server.
class RecordingInput final : public rc::input::Input {
 public:
  void AddActiveDialog(std::string_view) override {}
  bool Cleanup() override { return true; }
  void DeleteActiveDialog(std::string_view) override {}
  bool GrabDevices() override { return true; }
  void HandleKeyboardInput(const rc::input::KeyCommand& command, bool) override {
    FUZZ_CHECK(command.State == rc::protocol::kKeyReleased || command.State == rc::protocol::kKeyPressed);
  }
  void HandleMouseInput(const rc::input::MouseCommand& command, rc::input::MonitorID monitor, std::int32_t x,
                        std::int32_t y) override {
    // The monitor is one that exists, and the position is the viewer's, moved by its corner.
    FUZZ_CHECK(monitor >= 0 && monitor < 2);
    const auto& corner = kMonitors[monitor].Resolution.Min;
    FUZZ_CHECK(x == Clamped(std::int64_t{corner.X} + command.X));
    FUZZ_CHECK(y == Clamped(std::int64_t{corner.Y} + command.Y));
    FUZZ_CHECK(static_cast<int>(command.Button) >= 0 && static_cast<int>(command.Button) <= 3);
  }
  void SetUnGrabCallBack(std::function<void(bool)>) override {}
  bool SimulateAltTab() override { return true; }
  bool SimulateCtrlAltDelete() override { return true; }
  void StartInputEventProcessing(rc::input::Signal, rc::input::Signal, std::stop_token) override {}
  bool UnGrabdevices() override { return true; }
};

// The raw UI lines, which carry no line end: the message written next runs on after them.
constexpr std::string_view kRawLines[] = {"blockInput", "unblockInput", "exit", "MAX_ZIP_SIZE"};

// True when `line`, after any raw lines in front, is a chat block.
bool ChatBlockAhead(std::string_view line) {
  for (bool more = true; more;) {
    more = false;
    for (std::string_view raw : kRawLines) {
      if (line.starts_with(raw)) {
        line.remove_prefix(raw.size());
        more = true;
      }
    }
  }
  return line.starts_with("chat ");
}

// The UI's end of its pipe: every message the agent writes there, but a chat block, is one
// command, one line.
void ReadUiPipe(std::string path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // Messages written back to back can come in one read, as they do to the UI: each line up to
    // its "\r\n" is taken on its own.
    for (std::string_view rest = got; !rest.empty();) {
      // A chat block is the sender's name line and the viewer's text as it came: the UI shows
      // it whole, so its line breaks are the chat's own, and where it ends cannot be told.
      if (ChatBlockAhead(rest)) break;
      const auto end = rest.find("\r\n");
      FUZZ_CHECK(rest.substr(0, end).find_first_of("\r\n") == std::string_view::npos);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    }
  }
}

struct World {
  World() {
    rc::agent::PathLayout paths;
    paths.settingsFile = folder.File("settings.json");
    paths.agentToUiPipe = folder.File("Status");
    ::mkfifo(paths.agentToUiPipe.c_str(), 0600);
    std::thread(ReadUiPipe, paths.agentToUiPipe).detach();
    rc::agent::InstallPaths(paths);
    rc::agent::StartupState start;
    start.common.IsTandorAgent = true;
    agent = std::make_unique<rc::agent::RemoteControlAgent>(start);
    agent->SetInput(std::make_shared<RecordingInput>());
    agent->SetMonitors({kMonitors[0], kMonitors[1]}, 0);
  }
  FuzzFolder folder{"fuzz_dispatcher"};
  std::unique_ptr<rc::agent::RemoteControlAgent> agent;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  static const rc::protocol::ProtocolParser parser;
  static const rc::protocol::ProtocolCommonParser common;
  if (size == 0) return 0;
  // The first byte picks the agent's state: approved or not, one or many monitors shared.
  const unsigned mode = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (parser.ParseATT(text).ok || parser.ParseACT(text).ok || common.ParseQS(text).ok || text == "STOPMEET") return 0;

  world.agent->screenShare().isMultiMonitorEnabled = (mode & 2) ? rc::params::Status::Enabled : rc::params::Status::Disabled;
  world.agent->handleString({text, rc::conn::MessageType::Text}, (mode & 1) != 0);
  world.agent->handleString({text, rc::conn::MessageType::Binary}, true);
  return 0;
}
