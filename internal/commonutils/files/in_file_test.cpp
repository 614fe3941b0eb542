/*
 * Checks that InFile yields a file's bytes as std::getline sees them, holds exactly one
 * close-on-exec descriptor to it while open and none after, and reports a missing file through
 * errno ENOENT and a failed stream.
 */
#include "internal/commonutils/files/in_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "testing/fake_program.hpp"
#include "testing/open_descriptors.hpp"
#include "testing/temp_dir.hpp"

namespace rc::commonutils::files {
namespace {

// Read as the standard stream reads, through a descriptor no program started meanwhile inherits.
TEST(InFile, ReadsLikeAFileStreamThroughADescriptorClosedOnExec) {
  testing::TempDir dir;
  const auto path = dir.path() / "settings";
  testing::WriteAll(path, "first\r\nsecond\n\x01\xff");
  {
    InFile in(path);
    ASSERT_TRUE(in);
    const auto fds = testing::DescriptorsOf(path);
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_TRUE(testing::ClosedOnExec(fds[0]));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // getline splits only at "\n", so "\r" stays in the first line, and the last line is returned
    // although no newline ends it.
    EXPECT_EQ(lines, (std::vector<std::string>{"first\r", "second", "\x01\xff"})) << "bytes as they are";
  }
  EXPECT_TRUE(testing::DescriptorsOf(path).empty()) << "closed with the stream";

  errno = 0;
  InFile missing(dir.path() / "missing");
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(missing);
  std::string line;
  EXPECT_FALSE(std::getline(missing, line));
}

}  // namespace
}  // namespace rc::commonutils::files
