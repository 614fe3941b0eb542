#include "internal/commonutils/desktop_user/desktop_user.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "internal/commonutils/xauth/xauthority.hpp"
#include "testing/dbus_fixture.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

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

// The user is acted for on the display served only while its session is on that display. A
// session's display names the served one when both have one number on one host, the local host
// however written and the screen aside; another host's display of that number is another display.
TEST_F(LoginManager, DesktopUserOnDisplayOnlyWhileItsSessionIsOnTheDisplayServed) {
  ASSERT_EQ(::geteuid(), 0u) << "runs as root";
  const auto none = DesktopUserOnDisplay({":0", "/nonexistent/xauth"});
  ASSERT_FALSE(none) << "no active session";
  EXPECT_NE(none.error().find("no user of an active login session: "), std::string::npos) << none.error();
  const auto path = Session("c1", 65534, "nobody");
  const struct {
    const char* session;
    const char* served;
    bool same;
  } cases[] = {
      {":0", ":0", true},
      {":0.0", ":0", true},
      {":0", ":0.1", true},
      {"unix:0", ":0", true},
      {"localhost:0", ":0", true},
      {"localhost:0.0", "unix:0", true},
      {"otherhost:0", "otherhost:0", true},
      {"otherhost:0", ":0", false},
      {":0", "otherhost:0", false},
      {"otherhost:0", "localhost:0", false},
      {"otherhost:0", "thirdhost:0", false},
      {":1", ":0", false},
      {"unix:1", "localhost:0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.session) + " served " + c.served);
    bus().SetProperty(path, kSessionIface, "Display", sdbus::Variant(std::string(c.session)));
    const auto user = DesktopUserOnDisplay({c.served, "/nonexistent/xauth"});
    if (c.same) {
      ASSERT_TRUE(user) << user.error();
      ASSERT_TRUE(user->has_value());
      EXPECT_EQ((*user)->uid, 65534u);
    } else {
      ASSERT_FALSE(user) << "acted for the user of another display";
      EXPECT_EQ(user.error(), std::string("not acting for the desktop user nobody: its session is on display ") +
                                  c.session + ", the display served is " + c.served);
    }
  }
}

// A session that names no display is on the display served only when the user's own authority holds
// that display's cookie.
TEST_F(LoginManager, DesktopUserOnDisplayOfASessionNamingNoDisplayHoldsItsCookie) {
  ASSERT_EQ(::geteuid(), 0u) << "runs as root";
  testing::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  const std::string file = (dir.path() / "xauth").string();
  std::ofstream(file) << xauth::XauthRecordForAnyHost(5, {"MIT-MAGIC-COOKIE-1", std::string(16, 'c')});
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  Session("c1", 65534, "nobody");  // its Display is ""
  const display::DisplayEnv served{":5", file};

  const auto refused = DesktopUserOnDisplay(served);
  ASSERT_FALSE(refused) << "root's file holds the cookie, not the user's own";
  EXPECT_EQ(refused.error(),
            "not acting for the desktop user nobody: its session names no display and the user holds no cookie of the "
            "display served :5");

  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  const auto user = DesktopUserOnDisplay(served);
  ASSERT_TRUE(user) << user.error();
  ASSERT_TRUE(user->has_value());
  EXPECT_EQ((*user)->uid, 65534u);
}

}  // namespace
}  // namespace rc::commonutils::desktop_user
