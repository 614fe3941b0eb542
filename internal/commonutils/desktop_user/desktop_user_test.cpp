#include "internal/commonutils/desktop_user/desktop_user.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "testing/dbus_fixture.hpp"
#include "testing/log_capture.hpp"

namespace rc::commonutils::desktop_user {
namespace {

using login::ActiveSeatSession;
using login::kSessionIface;

// Against the login manager stand-in on the test's own system bus.
class LoginManager : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus().SystemBusIsPrivate()) << "refusing to run against a real system bus";
    bus().Reset();
    testing::ProcessLog().Mark();
  }
  static testing::DbusFixture& bus() { return testing::ProcessBus(); }
  std::string Session(const std::string& id, uint32_t uid, const std::string& user) {
    return bus().AddSession(id, "seat0", uid, user, true);
  }
};

// As root, programs for the local user take the identity of the active session's user.
TEST_F(LoginManager, DesktopUserIsTheActiveSessionsUser) {
  ASSERT_EQ(::geteuid(), 0u) << "runs as root";
  const auto none = DesktopUser();
  ASSERT_FALSE(none) << "no active session";
  EXPECT_NE(none.error().find("no user of an active login session: "), std::string::npos) << none.error();
  Session("c1", 65534, "nobody");
  const auto nobody = DesktopUser();
  ASSERT_TRUE(nobody) << nobody.error();
  ASSERT_TRUE(nobody->has_value());
  EXPECT_EQ((*nobody)->uid, 65534u);
  EXPECT_EQ((*nobody)->name, "nobody");
  Session("c2", 4000000123u, "ghost");
  const auto ghost = DesktopUser();
  ASSERT_FALSE(ghost) << "a user the user database does not know";
  EXPECT_EQ(ghost.error(), "user 4000000123 is not in the user database");
}

// The desktop user and the display its session names come from the one active session; a
// session that names no display gives "".
TEST_F(LoginManager, DesktopUserSessionNamesItsDisplay) {
  ASSERT_EQ(::geteuid(), 0u) << "runs as root";
  const auto none = DesktopUserSession();
  ASSERT_FALSE(none) << "no active session";
  EXPECT_NE(none.error().find("no user of an active login session: "), std::string::npos) << none.error();
  const auto greeter = Session("c1", 0, "root");
  bus().SetProperty(greeter, kSessionIface, "Display", sdbus::Variant(std::string(":1")));
  const auto path = Session("c2", 65534, "nobody");  // becomes the active session
  for (const auto& [shown, expected] : {std::pair{"", ""}, std::pair{" \":7\" ", ":7"}}) {
    bus().SetProperty(path, kSessionIface, "Display", sdbus::Variant(std::string(shown)));
    const auto session = DesktopUserSession();
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(session->has_value());
    EXPECT_EQ((*session)->user.uid, 65534u);
    EXPECT_EQ((*session)->user.name, "nobody");
    EXPECT_EQ((*session)->display, expected);
    const auto seat = ActiveSeatSession();
    ASSERT_TRUE(seat) << seat.error();
    EXPECT_EQ(seat->uid, 65534u);
    EXPECT_EQ(seat->display, expected);
  }
}

}  // namespace
}  // namespace rc::commonutils::desktop_user
