#include "internal/commonutils/user/session_paths.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <atomic>
#include <optional>

#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace rc::commonutils::user {

using files::UniqueFd;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What is still entered goes, a folder with everything in it; what its owner has taken back, or
// a folder where a file was entered, stays.
TEST(SessionPaths, RemovesWhatIsStillEntered) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "archive", part = dir.path() / ".f.part", renamed = dir.path() / ".g.part",
                 swapped = dir.path() / ".h.part";
  fs::create_directories(folder / "inner");
  std::ofstream(folder / "inner" / "a") << "a";
  std::ofstream(part) << "p";
  std::ofstream(renamed) << "r";
  fs::create_directories(swapped / "kept");
  RememberSessionPath(folder.string(), SessionPathKind::Folder);
  RememberSessionPath(part.string(), SessionPathKind::File);
  RememberSessionPath(renamed.string(), SessionPathKind::File);
  RememberSessionPath(swapped.string(), SessionPathKind::File);
  fs::rename(renamed, dir.path() / "g");
  std::ofstream(renamed) << "someone else's";
  ForgetSessionPath(renamed.string());

  EXPECT_EQ(RemoveSessionPaths(), 2u);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(fs::exists(renamed));
  EXPECT_TRUE(fs::exists(dir.path() / "g"));
  EXPECT_TRUE(fs::exists(swapped / "kept"));
  EXPECT_EQ(RemoveSessionPaths(), 0u) << "each is removed once";
}

// Makes `path` as a file and names it.
MadeSessionPath MakeFileAt(const fs::path& path) {
  std::ofstream(path) << "made";
  return path.string();
}

// Makes a file of this name in `folder` and names it.
MadeSessionPath MakeFileIn(const fs::path& folder, const std::string& name) {
  MakeFileAt(folder / name);
  return name;
}

// Once the clean-up has begun, a path entered is removed at once, and nothing new is made.
TEST(SessionPaths, APathEnteredOnceTheCleanUpHasBegunIsRemovedAtOnce) {
  testing::TempDir dir;
  SessionPaths paths;
  paths.RemoveAll(std::chrono::milliseconds(0));
  const fs::path late = dir.path() / ".late.part";
  std::ofstream(late) << "l";
  paths.Remember(late.string(), SessionPathKind::File);
  EXPECT_FALSE(fs::exists(late)) << "entered during the clean-up, and left on disk";

  bool made = false;
  EXPECT_FALSE(paths.Make(SessionPathKind::Folder, [&] {
    made = true;
    return MakeFileAt(dir.path() / "made");
  }));
  auto folder = std::make_shared<const UniqueFd>(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(paths.MakeFile(folder, [&] {
    made = true;
    return MakeFileAt(dir.path() / "made");
  }));
  EXPECT_FALSE(made);
  EXPECT_EQ(paths.RemoveAll(std::chrono::milliseconds(0)), 0u);
}

// A path being made as the clean-up begins is removed once made, and the clean-up waits for it.
TEST(SessionPaths, APathMadeAsTheCleanUpBeginsIsRemovedBeforeItEnds) {
  testing::TempDir dir;
  auto folder = std::make_shared<const UniqueFd>(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct Case {
    const char* what;
    bool inFolder;
    SessionPathKind kind;
  };
  for (const Case& c : {Case{"a file", false, SessionPathKind::File}, Case{"a folder", false, SessionPathKind::Folder},
                        Case{"a file in a folder held open", true, SessionPathKind::File}}) {
    SCOPED_TRACE(c.what);
    SessionPaths paths;
    const fs::path probe = dir.path() / "probe", made = dir.path() / "made";
    std::ofstream(probe) << "p";
    paths.Remember(probe.string(), SessionPathKind::File);
    // The maker goes on once the clean-up has taken what was entered.
    std::atomic<bool> making = false, finished = false;
    auto make = [&]() -> MadeSessionPath {
      making = true;
      testing::WaitUntil([&] { return !fs::exists(probe); });
      MadeSessionPath out;
      if (c.kind == SessionPathKind::Folder) {
        fs::create_directories(made / "inner");
        out = made.string();
      } else {
        out = c.inFolder ? MakeFileIn(dir.path(), "made") : MakeFileAt(made);
      }
      finished = true;
      return out;
    };
    auto maker = std::async(std::launch::async, [&] {
      return c.inFolder ? paths.MakeFile(folder, make).has_value() : paths.Make(c.kind, make).has_value();
    });
    ASSERT_TRUE(testing::WaitUntil([&] { return making.load(); }));
    paths.RemoveAll(testing::kPatience);
    EXPECT_TRUE(finished) << "the clean-up ended before the making under way";
    EXPECT_FALSE(fs::exists(made)) << "made during the clean-up, and left on disk";
    EXPECT_FALSE(maker.get()) << "made, though the clean-up had begun";
  }
}

// A file made in a folder held open goes from that folder, wherever it was moved, and nothing
// that took the folder's old path is touched.
TEST(SessionPaths, AFileMadeInAFolderHeldOpenGoesFromThatFolder) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "in");
  auto folder = std::make_shared<const UniqueFd>(::open((dir.path() / "in").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  SessionPaths paths;
  auto file = paths.MakeFile(folder, [&] { return MakeFileIn(dir.path() / "in", ".f.part"); });
  ASSERT_TRUE(file);
  EXPECT_EQ(file->name(), ".f.part");
  auto forgotten = paths.MakeFile(folder, [&] { return MakeFileIn(dir.path() / "in", ".g.part"); });
  ASSERT_TRUE(forgotten);
  forgotten->Forget();
  fs::rename(dir.path() / "in", dir.path() / "moved");
  fs::create_directories(dir.path() / "in");
  std::ofstream(dir.path() / "in" / ".f.part") << "someone else's";

  EXPECT_EQ(paths.RemoveAll(std::chrono::milliseconds(0)), 1u);
  EXPECT_FALSE(fs::exists(dir.path() / "moved" / ".f.part"));
  EXPECT_TRUE(fs::exists(dir.path() / "moved" / ".g.part")) << "forgotten by its owner";
  EXPECT_TRUE(fs::exists(dir.path() / "in" / ".f.part"));
}

// A file entered with an owner's rights goes as that owner could remove it: from a folder the
// owner may no longer change it stays, where the process's own rights would have removed it.
TEST(SessionPaths, AFileOfAUsersFolderGoesWithThatUsersRights) {
  ASSERT_EQ(::geteuid(), 0u) << "runs as root";
  const UserIdentity nobody{65534, 65534, {65534}, "nobody", "/"};
  const struct {
    const char* what;
    std::optional<UserIdentity> owner;
    fs::perms folderMode;
    bool removed;
  } cases[] = {
      {"the user's folder", nobody, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, true},
      {"a folder the user may not change", nobody, fs::perms::owner_read | fs::perms::owner_exec, false},
      {"the process's own file there", std::nullopt, fs::perms::owner_read | fs::perms::owner_exec, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
    const fs::path in = dir.path() / "in";
    fs::create_directory(in);
    ASSERT_EQ(::chown(in.c_str(), nobody.uid, nobody.gid), 0);
    auto folder = std::make_shared<const UniqueFd>(::open(in.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    SessionPaths paths;
    auto file = paths.MakeFile(folder, [&] { return MakeFileIn(in, ".f.part"); }, c.owner);
    ASSERT_TRUE(file);
    fs::permissions(in, c.folderMode);
    EXPECT_EQ(paths.RemoveAll(std::chrono::milliseconds(0)), c.removed ? 1u : 0u);
    EXPECT_EQ(fs::exists(in / ".f.part"), !c.removed);
  }
}

}  // namespace
}  // namespace rc::commonutils::user
