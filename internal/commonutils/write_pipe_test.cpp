#include "internal/commonutils/commonutilities.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <string>

#include "testing/fake_program.hpp"
#include "testing/temp_dir.hpp"

namespace rc::commonutils {
namespace {

// The record's pipe write: nothing in headless mode, else each message whole and in order (the
// pipe writer's own cases are with it, in process/).
TEST(WritePipe, HeadlessModeWritesNothing) {
  testing::TempDir dir;
  const auto fifo = dir.path() / "Status";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Commonutilities cu;
  cu.IsTandorAgent = false;
  EXPECT_FALSE(cu.WritePipe("x\r\n", fifo.string()));
}

TEST(WritePipe, ReaderGetsTheExactBytesInOrder) {
  testing::TempDir dir;
  const auto fifo = dir.path() / "Status";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Commonutilities cu;
  cu.IsTandorAgent = true;
  const std::string first("line one\r\n"), second("raw\0with nul", 12);
  auto reader = std::async(std::launch::async, [&] {
    std::string got;
    while (got.size() < first.size() + second.size()) got += testing::ReadAll(fifo);
    return got;
  });
  EXPECT_TRUE(cu.WritePipe(first, fifo.string()));
  EXPECT_TRUE(cu.WritePipe(second, fifo.string()));
  EXPECT_EQ(reader.get(), first + second);
}

}  // namespace
}  // namespace rc::commonutils
