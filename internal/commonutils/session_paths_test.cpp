#include "internal/commonutils/session_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.hpp"

namespace rc::commonutils {
namespace {

namespace fs = std::filesystem;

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

}  // namespace
}  // namespace rc::commonutils
