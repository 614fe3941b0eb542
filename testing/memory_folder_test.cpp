#include "testing/memory_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "internal/commonutils/unique_fd.hpp"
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
  EXPECT_EQ(::pathconf(dir.path().c_str(), _PC_NAME_MAX), 143);

  const std::string longest(143, 'a'), past(144, 'b');
  { std::ofstream(dir.path() / longest, std::ios::binary) << std::string(100000, 'x') << "end"; }
  EXPECT_EQ(Read(dir.path() / longest), std::string(100000, 'x') + "end");
  const commonutils::UniqueFd refused(::open((dir.path() / past).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  EXPECT_FALSE(refused);
  EXPECT_EQ(errno, ENAMETOOLONG);

  std::ofstream(dir.path() / "other") << "other";
  fs::rename(dir.path() / "other", dir.path() / longest);
  EXPECT_EQ(Read(dir.path() / longest), "other") << "a rename replaces";
  std::error_code ec;
  fs::rename(dir.path() / longest, dir.path() / past, ec);
  EXPECT_EQ(ec, std::errc::filename_too_long);
  fs::remove(dir.path() / longest);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(MemoryFolder, HoldsTheMakingOfAFileUntilReleased) {
  TempDir dir;
  MemoryFolder folder(dir.path(), 255);
  if (!folder.Mounted()) GTEST_SKIP() << "no FUSE mount here: " << folder.Error();
  folder.HoldCreates();
  auto made = std::async(std::launch::async, [&] {
    return commonutils::UniqueFd(::open((dir.path() / "f").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  });
  ASSERT_TRUE(folder.WaitHeld());
  EXPECT_EQ(made.wait_for(kQuietWindow), std::future_status::timeout) << "made before the release";
  folder.Release();
  EXPECT_TRUE(made.get());
  EXPECT_TRUE(fs::exists(dir.path() / "f"));
}

}  // namespace
}  // namespace rc::testing
