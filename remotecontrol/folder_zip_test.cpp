// The folder walk on its own: what goes into an archive, what never does, and the size limit.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "remotecontrol/folder_zip.hpp"
#include "internal/commonutils/files/errno_text.hpp"
#include "internal/commonutils/user/session_paths.hpp"
#include "remotecontrol/utils/utils.hpp"
#include "testing/fake_program.hpp"
#include "testing/gated_folder.hpp"
#include "testing/open_descriptors.hpp"
#include "testing/temp_dir.hpp"

namespace rc::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadAll;

std::vector<std::string> EntryNames(const fs::path& p) {
  std::vector<std::string> out;
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!z) return {"<unreadable>"};
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) out.push_back(zip_get_name(z, static_cast<zip_uint64_t>(i), 0));
  zip_close(z);
  return out;
}

void Write(const fs::path& p, std::size_t n) { std::ofstream(p, std::ios::binary) << std::string(n, 'a'); }

// The archive a rewritten request "zip_folder <archive> v1" names.
std::string ArchiveOf(const std::string& rewritten) {
  const std::string head = "zip_folder ", tail = " v1";
  if (!rewritten.starts_with(head) || !rewritten.ends_with(tail)) return {};
  return utils::UrlDecoder(rewritten.substr(head.size(), rewritten.size() - head.size() - tail.size())).value_or("");
}

// Runs `body` on a task of its own that alone sees a small file system (tmpfs with `options`)
// mounted at `at`; it goes away with the task. Gives why it could not be mounted, or "".
std::string OnSmallDisk(const fs::path& at, const std::string& options, const std::function<void()>& body) {
  std::string refused;
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      refused = commonutils::files::ErrnoText("unshare");
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      refused = commonutils::files::ErrnoText("private mounts");
    } else if (::mount("rctest", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      refused = commonutils::files::ErrnoText("mount");
    } else {
      body();
    }
  }).join();
  return refused;
}

struct WalkCase {
  std::string what;
  std::uint64_t limit;
  std::vector<std::string> entries;
  int limitLines;
};

TEST(FolderZip, WalkPacksOnlyFilesAndFoldersAndCountsTheWholeArchiveAgainstTheLimit) {
  const std::vector<WalkCase> cases = {
      {"no limit reached", 1000, {"D/sub1/a", "D/sub2/b", "D/sub3/c"}, 0},
      // Each nested folder alone stays below the limit; the archive does not. The file that
      // would cross the limit is left out.
      {"limit across nested folders", 100, {"D/sub1/a"}, 1},
      {"limit reached exactly", 120, {"D/sub1/a", "D/sub2/b"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir tmp;
    const fs::path d = tmp.path() / "D";
    for (const char* sub : {"sub1", "sub2", "sub3"}) fs::create_directories(d / sub);
    Write(d / "sub1" / "a", 60);
    Write(d / "sub2" / "b", 60);
    Write(d / "sub3" / "c", 60);
    fs::create_directories(tmp.path() / "secret");
    Write(tmp.path() / "secret" / "s", 5);
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);  // opening it would block the walk
    fs::create_symlink(tmp.path() / "secret" / "s", d / "link");
    fs::create_symlink(tmp.path() / "secret", d / "linkdir");
    fs::create_directories(tmp.path() / "private");

    std::vector<std::string> ui;
    FolderArchives archives({c.limit, tmp.path() / "private"}, [&](const std::string& line) { ui.push_back(line); });
    auto done = std::async(std::launch::async, [&] { return archives.ZipFolder("zip_folder " + d.string() + " v1"); });
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "the walk hangs";
    const auto rewritten = done.get();
    ASSERT_TRUE(rewritten) << rewritten.error();
    ASSERT_TRUE(rewritten->starts_with("zip_folder ") && rewritten->ends_with(" v1")) << *rewritten;
    const auto path = utils::UrlDecoder(rewritten->substr(11, rewritten->size() - 14));
    ASSERT_TRUE(path);
    EXPECT_EQ(fs::path(*path).filename(), "FileDownload.zip");
    EXPECT_EQ(fs::path(*path).parent_path().parent_path(), tmp.path() / "private");
    EXPECT_EQ(EntryNames(*path), c.entries);
    EXPECT_EQ(ui, std::vector<std::string>(static_cast<std::size_t>(c.limitLines), "MAX_ZIP_SIZE"));

    EXPECT_TRUE(archives.IsPending(*path));
    archives.DeleteFolderAsZip("/not/ours");
    EXPECT_TRUE(fs::exists(*path));
    archives.DeleteFolderAsZip(*path);
    EXPECT_FALSE(fs::exists(fs::path(*path).parent_path()));
  }
}

// Writes more than 4 GiB to the disk: run by hand with --gtest_also_run_disabled_tests.
TEST(FolderZip, DISABLED_ArchivePastFourGiBReadsBackWhole) {
  testing::TempDir tmp;
  const fs::path d = tmp.path() / "D";
  fs::create_directories(d);
  const std::uint64_t big = 4'400'000'000ULL;
  {
    std::ofstream(d / "a.bin");
    fs::resize_file(d / "a.bin", big);  // sparse
  }
  std::ofstream(d / "b.txt") << "after four gigabytes";
  FolderArchives archives({ZipOptions{}.maxSize, tmp.path()}, [](const std::string&) {});
  const auto rewritten = archives.ZipFolder("zip_folder " + d.string() + " v1");
  ASSERT_TRUE(rewritten);
  const auto path = utils::UrlDecoder(rewritten->substr(11, rewritten->size() - 14));
  ASSERT_TRUE(path);
  int err = 0;
  zip_t* z = zip_open(path->c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_NE(z, nullptr) << err;
  zip_stat_t st;
  ASSERT_EQ(zip_stat(z, "D/a.bin", 0, &st), 0);
  EXPECT_EQ(st.size, big);
  zip_file_t* f = zip_fopen(z, "D/b.txt", 0);
  ASSERT_NE(f, nullptr);
  char buf[64] = {};
  EXPECT_EQ(zip_fread(f, buf, sizeof buf), 20);
  EXPECT_STREQ(buf, "after four gigabytes");
  zip_fclose(f);
  zip_close(z);
}

TEST(FolderZip, PickedLinksAreTakenAsTheDesktopShowsThemAndAPickedFifoIsSkipped) {
  testing::TempDir tmp;
  fs::create_directories(tmp.path() / "real" / "inner");
  Write(tmp.path() / "real" / "f", 3);
  Write(tmp.path() / "file", 4);
  fs::create_symlink(tmp.path() / "real", tmp.path() / "shown");
  fs::create_symlink(tmp.path() / "file", tmp.path() / "shownfile");
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
  fs::create_directories(tmp.path() / "private");
  FolderArchives archives({1000, tmp.path() / "private"}, [](const std::string&) {});
  auto done = std::async(std::launch::async, [&] {
    return archives.ZipFolder("FileName " + (tmp.path() / "shown").string() + " " + (tmp.path() / "fifo").string() +
                              " " + (tmp.path() / "shownfile").string() + " v1");
  });
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "a picked FIFO blocks";
  const auto rewritten = done.get();
  ASSERT_TRUE(rewritten);
  const auto path = utils::UrlDecoder(rewritten->substr(9, rewritten->size() - 12));
  ASSERT_TRUE(path);
  EXPECT_EQ(EntryNames(*path), (std::vector<std::string>{"shown/f", "shown/inner/", "shownfile"}));
}

TEST(FolderZip, FileThatWouldCrossTheLimitIsNotCopied) {
  testing::TempDir tmp;
  fs::create_directories(tmp.path() / "D");
  fs::create_directories(tmp.path() / "private");
  constexpr std::uint64_t kLimit = 100000;
  testing::GatedFolder d(tmp.path() / "D", {{"a", 60000}, {"big", 64ULL << 20}, {"c", 10}});
  if (!d.Mounted()) GTEST_SKIP() << "no FUSE mount here: " << d.Error();
  std::vector<std::string> ui;
  FolderArchives archives({kLimit, tmp.path() / "private"}, [&](const std::string& line) { ui.push_back(line); });
  const auto rewritten = archives.ZipFolder("zip_folder " + d.Path().string() + " v1");
  ASSERT_TRUE(rewritten) << rewritten.error();
  EXPECT_EQ(EntryNames(ArchiveOf(*rewritten)), std::vector<std::string>{"D/a"});
  EXPECT_EQ(ui, std::vector<std::string>{"MAX_ZIP_SIZE"});
  EXPECT_LE(d.BytesServed("big"), kLimit) << "copied past the limit";
  EXPECT_EQ(d.BytesServed("c"), 0u) << "the walk ends at the limit";
}

// A full disk, wherever the archive meets it: nothing is offered, nothing is left, the UI hears
// of it as of a folder over the limit.
TEST(FolderZip, ArchiveThatCannotBeWrittenIsRemovedAndTheUiIsTold) {
  constexpr std::uint64_t kDisk = 64 * 1024;
  constexpr std::uint64_t kNoLimit = 1ULL << 30;
  // The layout of an archive of D holding one file, from one packed where there is room.
  testing::TempDir probe;
  const std::uint64_t probeSize = 1000;
  fs::create_directories(probe.path() / "D");
  Write(probe.path() / "D" / "f", probeSize);
  FolderArchives roomy({kNoLimit, probe.path()}, [](const std::string&) {});
  const auto packed = roomy.ZipFolder("zip_folder " + (probe.path() / "D").string() + " v1");
  ASSERT_TRUE(packed) << packed.error();
  const std::string bytes = ReadAll(ArchiveOf(*packed));
  ASSERT_GE(bytes.size(), 22u);
  // The end record's offset of the central directory (little-endian, at 16).
  std::uint64_t directoryAt = 0;
  for (int i = 3; i >= 0; --i) directoryAt = directoryAt << 8 | static_cast<unsigned char>(bytes[bytes.size() - 6 + i]);
  const std::uint64_t tail = bytes.size() - directoryAt;
  ASSERT_GT(tail, 2u);
  // The entry ends just inside the disk; the central directory and the end record do not fit.
  const std::uint64_t fillsTheDisk = probeSize + (kDisk - directoryAt) - tail / 2;

  struct Case {
    std::string what;
    std::string options;
    std::uint64_t fileSize;
  };
  const std::vector<Case> cases = {
      {"the file's data does not fit", "size=64k", 4 * kDisk},
      {"only the archive's end does not fit", "size=64k", fillsTheDisk},
      {"no room for the archive file", "size=64k,nr_inodes=2", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir tmp;
    fs::create_directories(tmp.path() / "D");
    Write(tmp.path() / "D" / "f", c.fileSize);
    const fs::path disk = tmp.path() / "disk";
    fs::create_directories(disk);
    std::vector<std::string> ui;
    std::expected<std::string, std::string> result = std::unexpected(std::string("not run"));
    std::vector<std::string> left;
    const std::string refused = OnSmallDisk(disk, "mode=0700," + c.options, [&] {
      FolderArchives archives({kNoLimit, disk}, [&](const std::string& line) { ui.push_back(line); });
      result = archives.ZipFolder("zip_folder " + (tmp.path() / "D").string() + " v1");
      for (const auto& e : fs::recursive_directory_iterator(disk)) left.push_back(e.path().string());
    });
    if (!refused.empty()) GTEST_SKIP() << "no small file system here: " << refused;
    EXPECT_FALSE(result) << *result;
    EXPECT_EQ(left, std::vector<std::string>{}) << "the partial archive is removed";
    EXPECT_EQ(ui, std::vector<std::string>{"MAX_ZIP_SIZE"});
  }
}

// Every descriptor the walk holds of a folder is close-on-exec, its listing's own included, also
// while a network folder is slow to answer: a program the agent starts meanwhile inherits none.
TEST(FolderZip, FolderDescriptorsAreClosedOnExec) {
  testing::TempDir tmp;
  fs::create_directories(tmp.path() / "D");
  fs::create_directories(tmp.path() / "private");
  testing::GatedFolder d(tmp.path() / "D", {{"a", 10}});
  if (!d.Mounted()) GTEST_SKIP() << "no FUSE mount here: " << d.Error();
  d.HoldAttributesOnceOpened();
  FolderArchives archives({1 << 20, tmp.path() / "private"}, [](const std::string&) {});
  auto packed = std::async(std::launch::async, [&] { return archives.ZipFolder("zip_folder " + d.Path().string() + " v1"); });
  // Looked at while the walk waits on the folder, before anything is asserted: the walk must be let go.
  const bool held = d.WaitHeld();
  std::map<int, bool> folderFds;  // descriptor -> close-on-exec
  for (const int fd : testing::DescriptorsOf(d.Path())) folderFds[fd] = testing::ClosedOnExec(fd);
  d.Release();
  const auto result = packed.get();
  ASSERT_TRUE(held) << "the walk never waited on the folder";
  EXPECT_EQ(folderFds.size(), 2u) << "the folder and its listing";
  for (const auto& [fd, closedOnExec] : folderFds) EXPECT_TRUE(closedOnExec) << "descriptor " << fd;
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(EntryNames(ArchiveOf(*result)), std::vector<std::string>{"D/a"});
}

TEST(FolderZip, RequestWithoutAPathIsRefused) {
  testing::TempDir tmp;
  FolderArchives archives({100, tmp.path()}, [](const std::string&) {});
  EXPECT_FALSE(archives.ZipFolder("zip_folder " + tmp.path().string()));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// Once the forced end's clean-up has begun, a folder to send makes no private folder that the
// end would leave behind; the UI hears of it as of any archive that could not be made.
TEST(FolderZip, NoArchiveIsMadeOnceTheCleanUpHasBegun) {
  testing::TempDir tmp;
  fs::create_directories(tmp.path() / "D");
  fs::create_directories(tmp.path() / "private");
  Write(tmp.path() / "D" / "a", 10);
  std::vector<std::string> ui;
  commonutils::user::SessionPaths paths;
  FolderArchives archives({1 << 20, tmp.path() / "private", &paths}, [&](const std::string& line) { ui.push_back(line); });
  paths.RemoveAll(0ms);
  EXPECT_FALSE(archives.ZipFolder("zip_folder " + (tmp.path() / "D").string() + " v1"));
  EXPECT_TRUE(fs::is_empty(tmp.path() / "private")) << "made during the clean-up, and left behind";
  EXPECT_EQ(ui, std::vector<std::string>{"MAX_ZIP_SIZE"});
}

}  // namespace
}  // namespace rc::agent
