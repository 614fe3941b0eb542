#include "internal/commonutils/pipe_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "internal/commonutils/commonutilities.hpp"
#include "testing/fake_program.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace rc::commonutils {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads one block from the pipe, up to the writer's close, as the UI program does.
std::string ReadBlock(const fs::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return got;
}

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
    while (got.size() < first.size() + second.size()) got += ReadBlock(fifo);
    return got;
  });
  EXPECT_TRUE(cu.WritePipe(first, fifo.string()));
  EXPECT_TRUE(cu.WritePipe(second, fifo.string()));
  EXPECT_EQ(reader.get(), first + second);
}

TEST(WritePipe, WithoutReaderFailsAfterTheLimitAndDeliversLater) {
  testing::TempDir dir;
  const auto fifo = dir.path() / "Status";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(WritePipeWithTimeout("early\n", fifo.string(), 200ms));
  auto second =
      std::async(std::launch::async, [&] { return WritePipeWithTimeout("late\n", fifo.string(), testing::kPatience); });
  // A fast writer may put both messages into one block; the order is what counts.
  std::string got;
  while (got.size() < 11) got += ReadBlock(fifo);
  EXPECT_EQ(got, "early\nlate\n") << "the pending message comes first";
  EXPECT_TRUE(second.get());
}

TEST(WritePipe, RefusesWhatIsNotTheUisPipe) {
  testing::TempDir dir;
  testing::WriteProgram(dir.path() / "regular", "");
  fs::create_directory(dir.path() / "dir");
  ASSERT_EQ(::mkfifo((dir.path() / "real").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "real", dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "foreign").c_str(), 0666), 0);
  ASSERT_EQ(::chown((dir.path() / "foreign").c_str(), 65534, 65534), 0);
  for (const char* name : {"missing", "regular", "dir", "link", "foreign"}) {
    // A reader on the foreign pipe, so only the owner check can refuse it.
    std::jthread reader;
    if (std::string(name) == "foreign") reader = std::jthread([&] { ReadBlock(dir.path() / "foreign"); });
    EXPECT_FALSE(WritePipeWithTimeout("x\n", (dir.path() / name).string(), 1s)) << name;
    if (reader.joinable()) {
      // Release the reader.
      const int fd = ::open((dir.path() / "foreign").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
  EXPECT_EQ(testing::ReadAll(dir.path() / "regular"), "#!/bin/sh\n\n");
  EXPECT_FALSE(fs::exists(dir.path() / "missing")) << "the writer never creates a pipe";
}

// The UI program may close its end while the agent is writing ("exit" to a UI that is going
// away): the write fails, and the process lives on even where SIGPIPE keeps its default action.
TEST(WritePipe, AReaderThatGoesAwayMidMessageNeverEndsTheProcess) {
  ::signal(SIGPIPE, SIG_DFL);
  testing::TempDir dir;
  const fs::path fifo = dir.path() / "Status";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::jthread reader([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 20000);
    ::close(fd);  // the message is larger than the pipe holds: the writer is still writing
  });
  EXPECT_FALSE(WritePipeWithTimeout(std::string(1 << 20, 'x'), fifo.string(), 20s));
  reader.join();
}

}  // namespace
}  // namespace rc::commonutils
