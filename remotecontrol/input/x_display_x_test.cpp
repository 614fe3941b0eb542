#include "remotecontrol/input/x_display.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testing/child_process.hpp"
#include "testing/fake_program.hpp"
#include "testing/temp_dir.hpp"
#include "testing/x_server.hpp"

namespace rc::input {
namespace {

// An authority file that lists another machine's cookie for the same display number before this
// machine's: the display opens with this machine's cookie.
TEST(XDisplayOpen, UsesThisMachinesCookieNotAnotherHostsForTheSameDisplay) {
  testing::XServer server;
  testing::TempDir dir;
  const std::string other = (dir.path() / "other").string();
  const pid_t pid = testing::SpawnChild({"/usr/bin/xauth", "-q", "-f", other, "add", "otherhost/unix" + server.display(), ".",
                                         "ffeeddccbbaa99887766554433221100"});
  ASSERT_GT(pid, 0);
  ASSERT_EQ(testing::WaitChild(pid), 0);
  const std::string both = (dir.path() / "both").string();
  std::ofstream(both, std::ios::binary) << testing::ReadAll(other) << testing::ReadAll(server.auth_file());

  auto x = XDisplay::Open(server.display(), both);
  ASSERT_TRUE(x) << x.error();
  EXPECT_FALSE(XDisplay::Open(server.display(), other)) << "another host's cookie does not open the display";
}

}  // namespace
}  // namespace rc::input
