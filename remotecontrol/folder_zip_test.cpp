// The folder walk on its own: what goes into an archive, what never does, and the size limit.

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "remotecontrol/folder_zip.hpp"
#include "remotecontrol/utils/utils.hpp"
#include "testing/temp_dir.hpp"

namespace rc::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

struct WalkCase {
  std::string what;
  std::uint64_t limit;
  std::vector<std::string> entries;
  int limitLines;
};

TEST(FolderZip, WalkPacksOnlyFilesAndFoldersAndCountsTheWholeArchiveAgainstTheLimit) {
  const std::vector<WalkCase> cases = {
      {"no limit reached", 1000, {"D/sub1/a", "D/sub2/b", "D/sub3/c"}, 0},
      // Each nested folder alone stays below the limit; the archive does not.
      {"limit across nested folders", 100, {"D/sub1/a", "D/sub2/b"}, 1},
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

TEST(FolderZip, RequestWithoutAPathIsRefused) {
  testing::TempDir tmp;
  FolderArchives archives({100, tmp.path()}, [](const std::string&) {});
  EXPECT_FALSE(archives.ZipFolder("zip_folder " + tmp.path().string()));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace rc::agent
