// Opening a folder, and writing a file in it, only along folders that neither a link nor another
// user can redirect.

#include "internal/commonutils/files/safe_path.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/commonutils/files/file_writer.hpp"
#include "testing/fake_program.hpp"
#include "testing/temp_dir.hpp"

namespace rc::commonutils::files {
namespace {

namespace fs = std::filesystem;

// Any uid other than 0 and the runner's serves; giving a folder to it takes root, hence needsRoot.
constexpr uid_t kOtherUser = 65534;

// The test's folder holds "a/b/c", each only its owner can write; a case changes that, and gives
// the path it opens (relative to the test's folder) and the refusal's words, or "" when the folder
// is accepted.
struct Case {
  const char* name;
  std::function<void(const fs::path& top)> change;
  std::string path;
  // A fragment the error must contain; one starting "/a:" or "/c:" also checks which folder along
  // the path was blamed.
  std::string refusal;
  bool needsRoot = false;
};

// Every case starts from a fresh a/b/c and compares OpenTrustedFolder's answer with what the case
// expects.
TEST(OpenTrustedFolder, RefusesLinksAndFoldersOthersCanChange) {
  const Case cases[] = {
      {"folders only their owner can write", [](const fs::path&) {}, "a/b/c", ""},
      {"the same written loosely", [](const fs::path&) {}, "a//./b/c/", ""},
      {"the last folder is a link", [](const fs::path& t) { fs::create_directory_symlink(t / "a/b/c", t / "a/b/l"); }, "a/b/l", "a link"},
      {"a folder on the way is a link", [](const fs::path& t) { fs::create_directory_symlink(t / "a/b", t / "a/l"); }, "a/l/c", "a link"},
      {"a link to a file", [](const fs::path& t) {
         // A link to a plain file: the open with O_DIRECTORY and O_NOFOLLOW fails, and fstatat
         // then sees a link, so the refusal says "a link" rather than "Not a directory".
         std::ofstream(t / "f") << "f";
         fs::create_symlink(t / "f", t / "a/l");
       }, "a/l", "a link"},
      {"a dangling link", [](const fs::path& t) { fs::create_symlink(t / "none", t / "a/l"); }, "a/l", "a link"},
      {"a file", [](const fs::path& t) { std::ofstream(t / "a/f") << "f"; }, "a/f", "Not a directory"},
      {"missing", [](const fs::path&) {}, "a/none", "No such file"},
      {"a folder on the way its group can write", [](const fs::path& t) { fs::permissions(t / "a", fs::perms::group_write, fs::perm_options::add); }, "a/b/c", "/a: writable by other users"},
      {"the last folder others can write", [](const fs::path& t) { fs::permissions(t / "a/b/c", fs::perms::others_write, fs::perm_options::add); }, "a/b/c", "/c: writable by other users"},
      {"a sticky folder of root", [](const fs::path& t) { fs::permissions(t / "a/b", fs::perms::all | fs::perms::sticky_bit); }, "a/b/c", ""},
      {"a sticky folder of another user", [](const fs::path& t) {
         // Sticky and writable by all, then given away: ownership is checked first, and the sticky
         // exception holds for root alone, so the owner is what gets blamed.
         fs::permissions(t / "a/b", fs::perms::all | fs::perms::sticky_bit);
         ASSERT_EQ(::chown((t / "a/b").c_str(), kOtherUser, kOtherUser), 0);
       }, "a/b/c", "/b: owned by another user", true},
      {"a folder of another user", [](const fs::path& t) { ASSERT_EQ(::chown((t / "a/b/c").c_str(), kOtherUser, kOtherUser), 0); }, "a/b/c", "/c: owned by another user", true},
      {"a way back up", [](const fs::path&) {}, "a/b/../b/c", "\"..\" in the path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that chown need root, so a run as another user skips them.
    if (c.needsRoot && ::geteuid() != 0) continue;
    testing::TempDir dir;
    const fs::path& top = dir.path();
    fs::create_directories(top / "a/b/c");
    // Each of the three folders becomes 0700; the folders above the test's folder must pass the
    // same checks, since the path is walked from "/".
    for (const char* f : {"a", "a/b", "a/b/c"}) fs::permissions(top / f, fs::perms::owner_all);
    c.change(top);
    auto got = OpenTrustedFolder((top / c.path).string());
    if (c.refusal.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      // It is the folder itself, open for reading.
      struct stat byFd {}, byPath {};
      ASSERT_EQ(::fstat(got->get(), &byFd), 0);
      ASSERT_EQ(::stat((top / "a/b/c").c_str(), &byPath), 0);
      EXPECT_EQ(byFd.st_ino, byPath.st_ino);
      // The last folder is opened O_RDONLY, not O_PATH, so it can be read and written in.
      EXPECT_EQ(::fcntl(got->get(), F_GETFL) & O_ACCMODE, O_RDONLY);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().find(c.refusal), std::string::npos) << got.error();
    }
  }
}

// A relative path is joined to getcwd's name; the old current folder is restored before any
// assertion can end the test.
TEST(OpenTrustedFolder, RelativePathsStartAtTheCurrentFolder) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "a");
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto got = OpenTrustedFolder("a");
  fs::current_path(before);
  ASSERT_TRUE(got.has_value()) << got.error();
  // An empty path is refused outright.
  EXPECT_FALSE(OpenTrustedFolder("").has_value());
}

// Under another effective user: its own folders and root's are accepted, another user's is not.
// Checked in a child process, so that the test program's identity never changes.
TEST(OpenTrustedFolder, FoldersOfTheEffectiveUser) {
  // Only root can take another user's identity.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to take another user's identity";
  testing::TempDir dir;
  // 0711 lets the other user pass through the test's folder; the three folders are made by root,
  // so "roots" stays root's.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  for (const char* f : {"mine", "roots", "theirs"}) fs::create_directory(dir.path() / f);
  ASSERT_EQ(::chown((dir.path() / "mine").c_str(), kOtherUser, kOtherUser), 0);
  // One uid below kOtherUser is neither root nor the child's effective user.
  ASSERT_EQ(::chown((dir.path() / "theirs").c_str(), kOtherUser - 1, kOtherUser - 1), 0);
  auto outcome = [&](const char* name) {
    // The identity changes only in the forked child; _exit leaves without running the parent's
    // exit handlers in the child.
    const pid_t child = ::fork();
    if (child == 0) {
      // The group is changed first, while the effective user is still root; 2 tells a failed
      // switch apart from a refusal.
      if (::setegid(kOtherUser) != 0 || ::seteuid(kOtherUser) != 0) ::_exit(2);
      ::_exit(OpenTrustedFolder((dir.path() / name).string()).has_value() ? 0 : 1);
    }
    int status = 0;
    // -1 for a failed fork, a wrong wait, or a child that did not exit normally, so none of these
    // passes as 0 or 1.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  };
  EXPECT_EQ(outcome("mine"), 0);
  EXPECT_EQ(outcome("roots"), 0);
  EXPECT_EQ(outcome("theirs"), 1);
}

TEST(WriteFileAtomicInTrustedFolders, ReplacesTheFileOwnerOnly) {
  testing::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directory(bin);
  // A link at the file's own name is replaced, not written through.
  std::ofstream(dir.path() / "victim") << "precious";
  // The link sits at the file's own name and points outside bin.
  fs::create_symlink(dir.path() / "victim", bin / "tandor.conf");
  ASSERT_EQ(WriteFileAtomicInTrustedFolders((bin / "tandor.conf").string(), R"({"Key":"K"})"), "");
  EXPECT_EQ(testing::ReadAll(dir.path() / "victim"), "precious");
  EXPECT_FALSE(fs::is_symlink(bin / "tandor.conf"));
  EXPECT_EQ(testing::ReadAll(bin / "tandor.conf"), R"({"Key":"K"})");
  // The default mode 0600 leaves only the owner's read and write.
  EXPECT_EQ(fs::status(bin / "tandor.conf").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(WriteFileAtomicInTrustedFolders((bin / "tandor.conf").string(), "second"), "");
  EXPECT_EQ(testing::ReadAll(bin / "tandor.conf"), "second");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(bin)) names.push_back(e.path().filename().string());
  // After two writes only the final name remains; each temporary file was renamed away.
  EXPECT_EQ(names, std::vector<std::string>{"tandor.conf"}) << "no temporary file stays";

  // A linked folder: nothing is written where it points.
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directory(elsewhere);
  // linked points to elsewhere; the walk opens "linked" with O_NOFOLLOW and refuses it before
  // anything is created.
  fs::create_directory_symlink(elsewhere, dir.path() / "linked");
  const std::string err = WriteFileAtomicInTrustedFolders((dir.path() / "linked" / "tandor.conf").string(), "x");
  EXPECT_NE(err.find("a link"), std::string::npos) << err;
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // A missing folder fails when it is opened.
  EXPECT_NE(WriteFileAtomicInTrustedFolders((bin / "missing" / "x").string(), "x"), "");
  // bin / "" ends in a slash, so the file name is empty and the write is refused.
  EXPECT_NE(WriteFileAtomicInTrustedFolders((bin / "").string(), "x"), "");
}

}  // namespace
}  // namespace rc::commonutils::files
