/*
 * Tests GatedFolder through real system calls on its mount: directory listing, sizes and lookup, a
 * short read of a small file, and then a read of a huge file that is parked until the test
 * releases it. The test is skipped when mounting fails, as it does without root.
 */
#include "testing/gated_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "testing/temp_dir.hpp"

namespace rc::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a held read is watched to see that it stays held.
constexpr auto kStillHeldWindow = 500ms;

std::string Expected(std::uint64_t offset, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(GatedFolder::ByteAt(offset + i));
  return s;
}

std::string ReadAt(int fd, std::uint64_t offset, std::size_t n) {
  std::string s(n, '\0');
  // A failed pread leaves an empty string.
  const ssize_t got = ::pread(fd, s.data(), n, static_cast<off_t>(offset));
  s.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return s;
}

TEST(GatedFolder, ServesItsFilesAndHoldsReadsUntilReleased) {
  TempDir dir;
  // A size of 1 << 40 claims a tebibyte without taking any disk space.
  GatedFolder folder(dir.path(), {{"small", 10}, {"big", 1ULL << 40}});
  if (!folder.Mounted()) GTEST_SKIP() << "no FUSE mount here: " << folder.Error();

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"big", "small"}));
  EXPECT_EQ(fs::file_size(dir.path() / "big"), 1ULL << 40);
  EXPECT_FALSE(fs::exists(dir.path() / "other"));

  const commonutils::files::UniqueFd small(::open((dir.path() / "small").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(small);
  // Asking 64 bytes from a 10-byte file returns the 10 there are.
  EXPECT_EQ(ReadAt(small.get(), 0, 64), Expected(0, 10));

  folder.HoldFrom("big", 8192);
  const commonutils::files::UniqueFd big(::open((dir.path() / "big").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(big);
  // Direct I/O sends this read as one request at offset 4096, below the hold at 8192, so it is
  // answered.
  EXPECT_EQ(ReadAt(big.get(), 4096, 4096), Expected(4096, 4096)) << "before the held offset";
  auto held = std::async(std::launch::async, [&] { return ReadAt(big.get(), 8192, 100); });
  ASSERT_TRUE(folder.WaitHeld());
  // The read has still not returned after the watch window.
  EXPECT_EQ(held.wait_for(kStillHeldWindow), std::future_status::timeout) << "the read waits for the release";
  // Only the earlier 4096 bytes count; the parked read has served nothing yet.
  EXPECT_EQ(folder.BytesServed("big"), 4096u);
  folder.Release();
  ASSERT_EQ(held.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(held.get(), Expected(8192, 100));
  // 4096 + 100 = 4196.
  EXPECT_EQ(folder.BytesServed("big"), 4196u);
}

}  // namespace
}  // namespace rc::testing
