#include "internal/commonutils/user/user_rights.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/commonutils/files/unique_fd.hpp"
#include "testing/temp_dir.hpp"

namespace rc::commonutils::user {

using files::UniqueFd;

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr gid_t kSharedGroup = 4242;  // a group no user of the machine needs to have

// The calling thread's supplementary groups as the kernel holds them, in ascending order. Root
// may write a group's folder whatever its groups, so what root's threads can do does not show
// that their groups are still root's: the groups themselves do.
std::vector<gid_t> ThreadGroups() {
  std::ifstream status("/proc/thread-self/status");
  std::vector<gid_t> groups;
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Groups:")) continue;
    std::istringstream words(line.substr(7));
    for (gid_t g; words >> g;) groups.push_back(g);
  }
  std::sort(groups.begin(), groups.end());
  return groups;
}

// What a thread can do to `dir` with the rights it has: read the root-only file, make a file (its
// owner and group, or -1 each when it could not) in the folder everyone may write and in the one
// of kSharedGroup; and the groups it has.
struct Outcome {
  bool readsRootsFile = false;
  uid_t ownerOfMade = static_cast<uid_t>(-1);
  gid_t groupOfMade = static_cast<gid_t>(-1);
  bool writesSharedGroupsFolder = false;
  std::vector<gid_t> groups;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "{reads root's file " << o.readsRootsFile << ", made " << static_cast<long>(o.ownerOfMade) << ":"
     << static_cast<long>(o.groupOfMade) << ", writes the group's folder " << o.writesSharedGroupsFolder << ", groups";
  for (const gid_t g : o.groups) os << " " << g;
  return os << "}";
}

Outcome Try(const fs::path& dir, const std::string& name) {
  Outcome o;
  o.groups = ThreadGroups();
  o.readsRootsFile = UniqueFd(::open((dir / "roots").c_str(), O_RDONLY | O_CLOEXEC)).get() >= 0;
  const fs::path made = dir / "open" / name;
  if (UniqueFd(::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600))) {
    struct stat st {};
    if (::stat(made.c_str(), &st) == 0) {
      o.ownerOfMade = st.st_uid;
      o.groupOfMade = st.st_gid;
    }
  }
  o.writesSharedGroupsFolder =
      UniqueFd(::open((dir / "group" / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)).get() >= 0;
  return o;
}

class UserRights : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "runs as root";
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
    std::ofstream(dir.path() / "roots") << "root's own";
    fs::permissions(dir.path() / "roots", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directory(dir.path() / "open");
    fs::permissions(dir.path() / "open", fs::perms::all);
    fs::create_directory(dir.path() / "group");
    ASSERT_EQ(::chown((dir.path() / "group").c_str(), 0, kSharedGroup), 0);
    fs::permissions(dir.path() / "group", fs::perms::owner_all | fs::perms::group_all);
  }
  testing::TempDir dir;
};

// On the thread that takes them, a user's rights are all that count: the user's ids and groups
// decide what it reads and writes, and what it makes is the user's. The process's other threads
// keep root's rights, groups included, meanwhile, and the thread has them back afterwards.
TEST_F(UserRights, TakenOnOneThreadOnlyAndGivenBack) {
  const std::vector<gid_t> rootsGroups = ThreadGroups();
  ASSERT_NE(rootsGroups, std::vector<gid_t>{kNogroup}) << "root's groups must differ from the user's";
  const Outcome root{true, 0, 0, true, rootsGroups};
  const struct {
    const char* what;
    UserIdentity user;
    Outcome expected;
  } cases[] = {
      {"nobody", {kNobody, kNogroup, {kNogroup}, "nobody", "/"}, {false, kNobody, kNogroup, false, {kNogroup}}},
      {"nobody with the shared group", {kNobody, kNogroup, {kNogroup, kSharedGroup}, "nobody", "/"},
       {false, kNobody, kNogroup, true, {kSharedGroup, kNogroup}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::promise<void> taken, checked;
    std::future<void> checkedFuture = checked.get_future();
    Outcome as, after;
    std::string error;
    std::thread worker([&] {
      {
        ScopedUserRights rights(c.user);
        error = rights.error();
        as = Try(dir.path(), "as" + std::to_string(n));
        taken.set_value();
        checkedFuture.wait();
      }
      after = Try(dir.path(), "after" + std::to_string(n));
    });
    taken.get_future().wait();
    const Outcome other = Try(dir.path(), "other" + std::to_string(n));
    checked.set_value();
    worker.join();
    EXPECT_EQ(error, "");
    EXPECT_EQ(as, c.expected);
    EXPECT_EQ(other, root) << "another thread while the user's rights were taken";
    EXPECT_EQ(after, root) << "the same thread afterwards";
    ++n;
  }
}

TEST_F(UserRights, NoUserChangesNothing) {
  ScopedUserRights rights(std::nullopt);
  EXPECT_TRUE(rights);
  EXPECT_EQ(Try(dir.path(), "none"), (Outcome{true, 0, 0, true, ThreadGroups()}));
}

}  // namespace
}  // namespace rc::commonutils::user
