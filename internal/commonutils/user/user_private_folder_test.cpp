#include "internal/commonutils/user/user_private_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "testing/temp_dir.hpp"

namespace rc::commonutils::user {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kFolderUser = 65534;       // nobody
constexpr gid_t kFolderUserGroup = 65534;  // nogroup
constexpr uid_t kStranger = 4000321;       // a user the machine does not know

fs::path MadeFolder(const fs::path& path, uid_t uid, mode_t mode) {
  fs::create_directory(path);
  EXPECT_EQ(::chown(path.c_str(), uid, uid == 0 ? 0 : kFolderUserGroup), 0) << path;
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  return path;
}

std::set<std::string> NamesIn(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// A user's private folder is made only where no other user can take away, replace or slip
// something in place of what the user made there: in a folder of the user's own, or in root's with
// the sticky bit (as /tmp is). A folder another user owns, or root's that every user may write
// without the sticky bit, is refused before anything is made, whoever could make a folder there.
TEST(UserPrivateFolder, IsMadeOnlyInAFolderOfTheUsersOwnOrRootsStickyOne) {
  ASSERT_EQ(::geteuid(), 0u) << "runs as root";
  testing::TempDir top;
  fs::permissions(top.path(), fs::perms::owner_all | fs::perms::others_exec);
  const fs::path& t = top.path();
  const fs::path own = MadeFolder(t / "own", kFolderUser, 0755);
  MadeFolder(t / "roots-sticky", 0, 01777);
  MadeFolder(t / "roots-open", 0, 0777);
  MadeFolder(t / "roots", 0, 0755);
  MadeFolder(t / "others-open", kStranger, 0777);
  MadeFolder(t / "others-sticky", kStranger, 01777);
  MadeFolder(own / "others-open-in-own", kStranger, 0777);
  std::ofstream(t / "file") << "a file";
  ASSERT_EQ(::chown((t / "file").c_str(), kFolderUser, kFolderUserGroup), 0);
  fs::create_directory_symlink(t / "own", t / "link-to-own");
  fs::create_directory_symlink(t / "roots-open", own / "link-to-roots-open");

  const UserIdentity nobody{kFolderUser, kFolderUserGroup, {kFolderUserGroup}, "nobody", own.string(), "/bin/sh"};
  const std::string other = "not a folder of the user's";
  const struct {
    const char* what;
    UserPrivateFolder::User user;
    fs::path parent;
    const char* why;  // empty: made there
  } cases[] = {
      {"the user's own folder", nobody, own, ""},
      {"root's sticky folder every user may write", nobody, t / "roots-sticky", ""},
      {"a link to the user's own folder", nobody, t / "link-to-own", ""},
      {"root's folder every user may write, not sticky", nobody, t / "roots-open", other.c_str()},
      {"root's folder only root may write", nobody, t / "roots", other.c_str()},
      {"another user's folder every user may write, not sticky", nobody, t / "others-open", other.c_str()},
      {"another user's sticky folder", nobody, t / "others-sticky", other.c_str()},
      {"another user's folder in the user's own", nobody, own / "others-open-in-own", other.c_str()},
      {"a link in the user's own folder to root's open one", nobody, own / "link-to-roots-open", other.c_str()},
      {"a file of the user's", nobody, t / "file", "Not a directory"},
      {"the agent's own user in root's folder", std::nullopt, t / "roots", ""},
      {"the agent's own user in another user's folder", std::nullopt, t / "others-open", other.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uid_t owner = c.user ? c.user->uid : 0;
    const auto before = fs::is_directory(c.parent) ? NamesIn(c.parent) : std::set<std::string>{};
    auto made = UserPrivateFolder::Create(c.user, c.parent.string(), "private-");
    if (*c.why != '\0') {
      EXPECT_FALSE(made.has_value()) << "made " << made->Path();
      if (!made) {
        EXPECT_EQ(made.error(), c.parent.string() + ": " + c.why);
      } else {
        made->Remove();
      }
      if (fs::is_directory(c.parent)) {
        EXPECT_EQ(NamesIn(c.parent), before) << "nothing was made";
      }
      continue;
    }
    ASSERT_TRUE(made.has_value()) << made.error();
    const fs::path path = made->Path();
    EXPECT_EQ(path.parent_path(), c.parent);
    EXPECT_TRUE(path.filename().string().starts_with("private-")) << path;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    made->Remove();
    EXPECT_EQ(NamesIn(c.parent), before) << "removed again";
  }
}

}  // namespace
}  // namespace rc::commonutils::user
