/*
 * Mounts a MemoryFolder in a temporary folder, skipping the test when FUSE cannot be mounted
 * there, and drives it through ordinary file calls. The tests check the reported and enforced name
 * limits in bytes and in the FAT way, renames and removal, and the two holds. In the hold tests a
 * second thread blocks inside the kernel while the test changes the folder or releases it.
 */
#include "testing/memory_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "internal/commonutils/files/unique_fd.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace rc::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MemoryFolder, KeepsFilesOfNamesUpToItsLimit) {
  TempDir dir;
  MemoryFolder folder(dir.path(), 143);
  if (!folder.Mounted()) GTEST_SKIP() << "no FUSE mount here: " << folder.Error();
  // pathconf reads the name limit that STATFS reports.
  EXPECT_EQ(::pathconf(dir.path().c_str(), _PC_NAME_MAX), 143);

  const std::string longest(143, 'a'), past(144, 'b');
  { std::ofstream(dir.path() / longest, std::ios::binary) << std::string(100000, 'x') << "end"; }
  EXPECT_EQ(Read(dir.path() / longest), std::string(100000, 'x') + "end");
  // The 144-byte name is refused by NameRefused, so the open fails with ENAMETOOLONG.
  const commonutils::files::UniqueFd refused(::open((dir.path() / past).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  EXPECT_FALSE(refused);
  EXPECT_EQ(errno, ENAMETOOLONG);

  std::ofstream(dir.path() / "other") << "other";
  // The target exists, so Rename replaces it and the old node loses its name.
  fs::rename(dir.path() / "other", dir.path() / longest);
  EXPECT_EQ(Read(dir.path() / longest), "other") << "a rename replaces";
  std::error_code ec;
  // The new name is checked, so the 144-byte destination is refused and longest keeps its name.
  fs::rename(dir.path() / longest, dir.path() / past, ec);
  EXPECT_EQ(ec, std::errc::filename_too_long);
  fs::remove(dir.path() / longest);
  // Removing the last name leaves names_ empty, so READDIR lists nothing.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(MemoryFolder, TakesNamesAsFatDoes) {
  TempDir dir;
  MemoryFolder folder(dir.path(), MemoryFolder::FatNames{});
  if (!folder.Mounted()) GTEST_SKIP() << "no FUSE mount here: " << folder.Error();
  EXPECT_EQ(::pathconf(dir.path().c_str(), _PC_NAME_MAX), 1530);
  std::string han, face;  // 255 characters of three bytes; 128 of four bytes, two characters each
  for (int i = 0; i < 255; ++i) han += "\xE5\xAD\x97";
  for (int i = 0; i < 128; ++i) face += "\xF0\x9F\x98\x80";
  struct Case {
    std::string name;
    int error;
  };
  // Counted in UTF-16 units: 255 'a' and han (255 units in 765 bytes) fit, while 256 'b' and han
  // plus "c" are one over. face is 256 units; its first 508 bytes are 127 characters, 254 units.
  // Cutting han at 200 bytes (66 characters and 2 bytes) breaks a character, so conversion fails;
  // "d\xFF" is expected to fail conversion too, and both get EINVAL.
  const Case cases[] = {
      {std::string(255, 'a'), 0}, {han, 0}, {std::string(256, 'b'), ENAMETOOLONG}, {han + "c", ENAMETOOLONG},
      {face, ENAMETOOLONG},       {face.substr(0, 508), 0}, {han.substr(0, 200), EINVAL}, {"d\xFF", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    // Cleared so that a stale errno cannot match an expected 0.
    errno = 0;
    const commonutils::files::UniqueFd made(::open((dir.path() / c.name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    EXPECT_EQ(static_cast<bool>(made), c.error == 0);
    EXPECT_EQ(made ? 0 : errno, c.error);
  }
}

// A walk that looks at an entry and then opens it is held between the two; the entry can be
// swapped for a link meanwhile.
TEST(MemoryFolder, HoldsTheSecondLookupOfANameUntilReleased) {
  TempDir dir, outside;
  std::ofstream(outside.path() / "kept") << "k";
  MemoryFolder folder(dir.path(), 255);
  if (!folder.Mounted()) GTEST_SKIP() << "no FUSE mount here: " << folder.Error();
  fs::create_directory(dir.path() / "sub");
  // A descriptor on the mount point, so fstatat and openat walk to "sub" from the FUSE root.
  const commonutils::files::UniqueFd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Set after create_directory, so the fstatat's lookup is the first one counted and the openat's
  // lookup is the second, which is held.
  folder.HoldSecondLookup("sub");
  auto opened = std::async(std::launch::async, [&] {
    struct stat st {};
    const bool looked = ::fstatat(root.get(), "sub", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    return looked ? commonutils::files::UniqueFd(::openat(root.get(), "sub", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
                  : commonutils::files::UniqueFd();
  });
  // True once the openat's lookup is parked in pendingLookups_.
  ASSERT_TRUE(folder.WaitHeld());
  EXPECT_EQ(opened.wait_for(kQuietWindow), std::future_status::timeout) << "opened before the release";
  // While the lookup waits, the folder is renamed and a link to outside takes its name; the held
  // lookup is answered with the link.
  fs::rename(dir.path() / "sub", dir.path() / "old");
  fs::create_directory_symlink(outside.path(), dir.path() / "sub");
  folder.Release();
  const commonutils::files::UniqueFd sub = opened.get();
  ASSERT_TRUE(sub) << "the folder looked at, then the link opened";
  struct stat st {};
  // "kept" exists only outside, so finding it shows that the open went through the link.
  ASSERT_EQ(::fstatat(sub.get(), "kept", &st, 0), 0) << "the link was followed";
  EXPECT_EQ(fs::read_symlink(dir.path() / "sub"), outside.path());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir.path() / "old")));
}

TEST(MemoryFolder, HoldsTheMakingOfAFileUntilReleased) {
  TempDir dir;
  MemoryFolder folder(dir.path(), 255);
  if (!folder.Mounted()) GTEST_SKIP() << "no FUSE mount here: " << folder.Error();
  // Set before the open, so the FUSE_CREATE is parked in pending_.
  folder.HoldCreates();
  auto made = std::async(std::launch::async, [&] {
    return commonutils::files::UniqueFd(::open((dir.path() / "f").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  });
  ASSERT_TRUE(folder.WaitHeld());
  EXPECT_EQ(made.wait_for(kQuietWindow), std::future_status::timeout) << "made before the release";
  folder.Release();
  // Release lets AnswerHeld run Create; "f" does not exist yet, so O_EXCL succeeds.
  EXPECT_TRUE(made.get());
  EXPECT_TRUE(fs::exists(dir.path() / "f"));
}

}  // namespace
}  // namespace rc::testing
