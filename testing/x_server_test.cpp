#include "testing/x_server.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iomanip>
#include <optional>
#include <string>

namespace rc::testing {
namespace {

TEST(XServer, AcceptsOnlyClientsWithTheCookie) {
  XServer server;
  setenv("XAUTHORITY", server.auth_file().c_str(), 1);
  xcb_connection_t* c = xcb_connect(server.display().c_str(), nullptr);
  EXPECT_EQ(xcb_connection_has_error(c), 0);
  const xcb_setup_t* setup = xcb_get_setup(c);
  EXPECT_EQ(xcb_setup_roots_iterator(setup).data->width_in_pixels, 1920);
  xcb_disconnect(c);

  setenv("XAUTHORITY", "/nonexistent", 1);
  c = xcb_connect(server.display().c_str(), nullptr);
  EXPECT_NE(xcb_connection_has_error(c), 0);
  xcb_disconnect(c);
  EXPECT_EQ(server.Run({"/usr/bin/xdpyinfo"}), 0);
}

std::string SocketOf(const XServer& server) { return "/tmp/.X11-unix/X" + std::to_string(server.number()); }
std::string LockOf(const XServer& server) { return "/tmp/.X" + std::to_string(server.number()) + "-lock"; }

// A lock file as an X server started without -displayfd writes it, naming `pid`; removed at the
// end while it still names that process.
struct PlantedLock {
  PlantedLock(std::string path, pid_t pid) : path(std::move(path)), pid(pid) {
    std::ofstream(this->path) << std::setw(10) << pid << "\n";
  }
  ~PlantedLock() {
    std::ifstream in(path);
    if (pid_t named = -1; in >> named && named == pid) ::unlink(path.c_str());
  }
  std::string path;
  pid_t pid;
};

// Tests kill servers outright; one that could not remove its socket and lock file must not keep
// its display number from later servers.
TEST(XServer, AKilledServerLeavesItsNumberFree) {
  std::string socket, lock;
  std::optional<PlantedLock> planted;
  {
    XServer server;
    socket = SocketOf(server);
    lock = LockOf(server);
    planted.emplace(lock, server.pid());
    ASSERT_TRUE(std::filesystem::exists(socket));
    ASSERT_EQ(kill(server.pid(), SIGKILL), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_FALSE(std::filesystem::exists(lock));
}

// Once a server has gone, another test's server may take its number before the fixture of the
// first clears up after it: the files of the server that now has the number stay.
TEST(XServer, TheFilesOfAServerThatTookTheNumberAfterItStay) {
  pid_t gone = -1;
  {
    XServer before;
    gone = before.pid();
  }
  XServer now;
  PlantedLock lock(LockOf(now), now.pid());
  RemoveServerFiles(now.number(), gone);  // what the fixture of the server that had the number does
  EXPECT_TRUE(std::filesystem::exists(SocketOf(now)));
  EXPECT_TRUE(std::filesystem::exists(lock.path));
  EXPECT_EQ(now.Run({"/usr/bin/xdpyinfo"}), 0);
}

}  // namespace
}  // namespace rc::testing
