/*
 * Tests for the shared operations. URL canonical forms and decoding are checked against tables.
 * Random port numbers are checked for range and length. The selective uninstall runs over
 * throw-away trees that hold links, a folder swapped mid-walk on a FUSE mount, roots of the wrong
 * kind and a tree deeper than the walk goes. Owner-only file writing is checked, and so are timed
 * program runs, including a probe program that records the arguments of the pointer nudge.
 */
#include "remotecontrol/utils/utils.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "testing/fake_program.hpp"
#include "testing/memory_folder.hpp"
#include "testing/temp_dir.hpp"

namespace rc::utils {
namespace {

namespace fs = std::filesystem;

TEST(UrlEncoded, CanonicalForms) {
  // Each pair is an input and its expected canonical form. Spaces are escaped in the path and
  // fragment but kept in the query and in an opaque "mailto" body. The scheme is lowercased while
  // the host keeps its case, and an existing "%20" is not escaped twice.
  const std::pair<std::string, std::string> cases[] = {
      {"John Doe", "John%20Doe"},
      {"Zoë", "Zo%C3%AB"},
      {"a/b c/d.zip", "a/b%20c/d.zip"},
      {"already%20escaped", "already%20escaped"},
      {"https://host/a b?x=1 2#f g", "https://host/a%20b?x=1 2#f%20g"},
      // An empty query or fragment is kept: the mark alone still means one.
      {"https://host/p?", "https://host/p?"},
      {"https://host/p#", "https://host/p#"},
      {"https://host/p?#", "https://host/p?#"},
      {"HTTP://user@Host:80/p", "http://user@Host:80/p"},
      {"mailto:x y", "mailto:x y"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    auto got = UrlEncoded(in);
    // ASSERT stops at the first failing case, so the error text printed belongs to that input.
    ASSERT_TRUE(got.has_value()) << in << ": " << got.error();
    EXPECT_EQ(*got, want) << in;
  }
  // Rejected inputs are a bad escape, CR LF inside the text, an empty scheme before the colon, and
  // a scheme that begins with a digit.
  for (const char* bad : {"bad%zz", "name\r\nline", ":nos", "1a:b"}) {
    EXPECT_FALSE(UrlEncoded(bad).has_value()) << bad;
  }
}

TEST(UrlDecoder, EscapesAndErrors) {
  // "+" stays a literal plus here, unlike form decoding, and only the "%20" becomes a blank.
  EXPECT_EQ(UrlDecoder("a%20b+c").value(), "a b+c");
  EXPECT_FALSE(UrlDecoder("%zz").has_value());
}

TEST(RandomArrayGenerator, RangeAndLength) {
  // With n = 3 each value is 10024 plus 0, 1 or 2, so the range is 10024 to 10026.
  auto v = RandomArrayGenerator(3);
  ASSERT_EQ(v.size(), 3u);
  for (int x : v) {
    EXPECT_GE(x, 10024);
    EXPECT_LE(x, 10026);
  }
  // Zero and negative counts both give an empty vector rather than failing.
  EXPECT_TRUE(RandomArrayGenerator(0).empty());
  EXPECT_TRUE(RandomArrayGenerator(-4).empty());
}

TEST(DoSelectiveUninstall, KeepsOnlyNamedTopLevelFiles) {
  testing::TempDir dir;
  const auto root = dir.path() / ".quvotandor";
  const auto outside = dir.path() / "outside";
  fs::create_directories(root / "QuvoTandor" / "bin");
  fs::create_directories(outside);
  std::ofstream(root / "QuvoTandor" / "bin" / "main") << "x";
  std::ofstream(root / "quvoKTQSessionAudit.log") << "audit";
  std::ofstream(root / "version") << "v";
  std::ofstream(outside / "precious") << "p";
  // A link to a folder outside the tree, which holds a file that must survive the walk.
  fs::create_directory_symlink(outside, root / "linkdir");
  // Only the named top-level file is kept; the nested "main" goes with its folders, and the plain
  // "version" file goes too.
  DoSelectiveUninstall(root.string(), {"quvoKTQSessionAudit.log"});
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"quvoKTQSessionAudit.log"});
  EXPECT_TRUE(fs::exists(outside / "precious")) << "a link is removed, not followed";
  // A root that does not exist must simply return, since the test has nothing after it to catch a
  // crash or a throw.
  DoSelectiveUninstall((dir.path() / "missing").string(), {});
}

// Links anywhere in the tree are removed as entries, never entered: what they point to stays.
TEST(DoSelectiveUninstall, NeverFollowsALinkAtAnyDepth) {
  testing::TempDir dir;
  const auto root = dir.path() / ".quvotandor";
  const auto outside = dir.path() / "outside";
  fs::create_directories(outside / "sub");
  std::ofstream(outside / "precious") << "p";
  std::ofstream(outside / "sub" / "deeper") << "d";
  const auto deep = root / "QuvoTandor" / "bin" / "lib";
  fs::create_directories(deep);
  std::ofstream(deep / "libx.so") << "x";
  // Links are placed at the top and at depth: to a folder, to a file, to nothing at all, and into
  // a subfolder of the outside tree.
  fs::create_directory_symlink(outside, root / "a-link");
  fs::create_symlink(outside / "precious", root / "file-link");
  fs::create_symlink(dir.path() / "nothing", root / "dangling");
  fs::create_directory_symlink(outside, deep / "dir-link");
  fs::create_symlink(outside / "precious", deep / "file-link");
  fs::create_directory_symlink(outside / "sub", root / "QuvoTandor" / "sub-link");
  std::ofstream(root / "quvoKTQSessionAudit.log") << "audit";

  DoSelectiveUninstall(root.string(), {"quvoKTQSessionAudit.log"});

  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"quvoKTQSessionAudit.log"});
  EXPECT_EQ(testing::ReadAll(outside / "precious"), "p");
  EXPECT_EQ(testing::ReadAll(outside / "sub" / "deeper"), "d");
}

// A folder swapped for a link between the walk's look at it and its opening is removed as the
// link it has become: what the link points to stays. The tree's folder lies on a file system of
// the test's own, which holds the walk at the opening while the folder is swapped.
TEST(DoSelectiveUninstall, AFolderSwappedForALinkAsTheWalkOpensItIsNotFollowed) {
  testing::TempDir dir;
  const auto root = dir.path() / ".quvotandor";
  const auto outside = dir.path() / "outside";
  const auto held = root / "held";
  fs::create_directories(held);
  fs::create_directories(outside);
  std::ofstream(outside / "precious") << "p";
  testing::MemoryFolder mounted(held, 255);
  if (!mounted.Mounted()) GTEST_SKIP() << "no FUSE mount here: " << mounted.Error();
  fs::create_directory(held / "sub");
  // The walk runs on another thread so that this thread can swap the folder while the walk is held
  // at its opening.
  mounted.HoldSecondLookup("sub");  // the first is the walk's look

  auto walk = std::async(std::launch::async, [&] { DoSelectiveUninstall(root.string(), {}); });
  const bool wasHeld = mounted.WaitHeld();
  // The swap only happens while the walk is held; otherwise the assertion below reports the
  // failure.
  if (wasHeld) {
    fs::rename(held / "sub", held / "moved");
    fs::create_directory_symlink(outside, held / "sub");
  }
  // Release must come before get, or the held walk would never finish and get would wait forever.
  mounted.Release();
  walk.get();
  ASSERT_TRUE(wasHeld) << "the walk did not open the folder it looked at";
  EXPECT_EQ(testing::ReadAll(outside / "precious"), "p");
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(held)) left.push_back(e.path().filename().string());
  // Only the renamed folder may remain; the link that took the name "sub" must be gone.
  EXPECT_EQ(left, std::vector<std::string>{"moved"}) << "the link is removed";
}

// The tree is left whole unless its root is a folder, reached without a link, that belongs to the
// agent's own user.
TEST(DoSelectiveUninstall, LeavesARootThatIsNotAFolderOfItsOwnUser) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& target)> make;
    // Handing a folder to another uid with chown needs root, so that case is skipped for other
    // users.
    bool needsRoot;  // gives a folder to another user
  } cases[] = {
      {"a link to a folder", [](const fs::path& root, const fs::path& target) { fs::create_directory_symlink(target, root); }, false},
      {"a folder of another user",
       [](const fs::path& root, const fs::path& target) {
         fs::rename(target, root);
         ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
       },
       true},
      {"a file", [](const fs::path& root, const fs::path&) { std::ofstream(root) << "f"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    testing::TempDir dir;
    const auto target = dir.path() / "target";
    fs::create_directories(target / "sub");
    std::ofstream(target / "sub" / "deeper") << "d";
    std::ofstream(target / "top") << "t";
    const auto root = dir.path() / ".quvotandor";
    c.make(root, target);
    // The contents live in target for the link and file cases, and in root once target was renamed
    // onto it.
    const fs::path kept = fs::exists(target) ? target : root;
    DoSelectiveUninstall(root.string(), {"quvoKTQSessionAudit.log"});
    // symlink_status keeps a link root from being read as the folder it points to; only the file
    // case leaves a regular file here.
    if (fs::is_regular_file(fs::symlink_status(root))) {
      EXPECT_EQ(testing::ReadAll(root), "f");
    } else {
      EXPECT_EQ(testing::ReadAll(kept / "top"), "t");
      EXPECT_EQ(testing::ReadAll(kept / "sub" / "deeper"), "d");
    }
  }
}

// A tree deeper than the walk goes is left below that depth; the rest still goes and the walk
// ends.
TEST(DoSelectiveUninstall, StopsAtItsDepth) {
  testing::TempDir dir;
  const auto root = dir.path() / ".quvotandor";
  fs::create_directories(root / "shallow");
  std::ofstream(root / "version") << "v";
  fs::path deep = root / "deep";
  // 300 levels is far beyond the 64 levels the walk descends, so the bottom file must stay.
  for (int i = 0; i < 300; ++i) deep /= "d";
  fs::create_directories(deep);
  std::ofstream(deep / "bottom") << "b";
  DoSelectiveUninstall(root.string(), {});
  EXPECT_FALSE(fs::exists(root / "shallow"));
  EXPECT_FALSE(fs::exists(root / "version"));
  EXPECT_TRUE(fs::exists(deep / "bottom")) << "below the walk's depth";
}

TEST(WriteFile, OwnerOnlyAndReportsErrors) {
  testing::TempDir dir;
  const auto path = dir.path() / "tandor.conf";
  // The old content is longer than the new, so a write that did not truncate would leave a tail
  // and fail the next check.
  std::ofstream(path) << "old content that is longer";
  EXPECT_EQ(WriteFile(R"({"Key":"k"})", path.string()), "");
  EXPECT_EQ(testing::ReadAll(path), R"({"Key":"k"})");
  // Masking with perms::all drops the special bits, so only the owner read and write bits may
  // remain.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A missing parent folder gives a non-empty error text instead of an exception.
  EXPECT_NE(WriteFile("x", (dir.path() / "no" / "dir").string()), "");
}

TEST(TimedRuns, StatusesAndThePointerNudge) {
  testing::TempDir dir;
  EXPECT_EQ(timeOutFunction("/bin/sh", 30, {"-c", "exit 25"}), 25);  // generous: it must end by itself
  // The limit of 1 s passes before sleep ends, so the status is 500.
  EXPECT_EQ(timeOutFunction("/bin/sleep", 1, {"5"}), 500);
  // A program that does not exist cannot be started, which gives -1.
  EXPECT_EQ(timeOutFunction((dir.path() / "none").string(), 1, {}), -1);

  const auto log = dir.path() / "argv";
  // The probe writes its arguments to a log file, so both whether it ran and how it was called can
  // be checked.
  const auto probe = testing::WriteProgram(dir.path() / "panelcheck", "echo \"$@\" > " + log.string());
  InvokeMouse(probe.string(), "", "");
  EXPECT_FALSE(fs::exists(log)) << "nothing to nudge without a display";
  InvokeMouse(probe.string(), ":3", "/run/auth");
  // The authority file goes after -x, the display after -d, followed by "-o M".
  EXPECT_EQ(testing::ReadAll(log), "-x /run/auth -d :3 -o M\n");
}

}  // namespace
}  // namespace rc::utils
