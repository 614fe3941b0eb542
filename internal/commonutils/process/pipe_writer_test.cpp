#include "internal/commonutils/process/pipe_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "internal/commonutils/process/command_runner.hpp"
#include "testing/fake_program.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace rc::commonutils::process {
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

// What a reader started with ReadBlock got; a reader that no writer reached is let go by an
// empty block of our own.
std::string ReaderGot(std::future<std::string>& reader, const fs::path& fifo) {
  while (reader.wait_for(10ms) != std::future_status::ready) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  return reader.get();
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

// A caller can tell a message that waits for its reader from one that will never be written.
TEST(WritePipe, AHandedMessageWaitsForItsReaderOrIsDropped) {
  testing::TempDir dir;
  const auto fifo = dir.path() / "Status";
  EXPECT_EQ(HandToPipeWriter("x\n", fifo.string()).Wait(testing::kPatience), PipeDelivery::Dropped) << "no pipe";
  EXPECT_EQ(HandToPipeWriter("x\n", "").Now(), PipeDelivery::Dropped) << "no path";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const PipeMessage waiting = HandToPipeWriter("first\n", fifo.string());
  EXPECT_EQ(waiting.Wait(200ms), PipeDelivery::Waiting) << "no reader yet";
  EXPECT_EQ(ReadBlock(fifo), "first\n");
  EXPECT_EQ(waiting.Wait(testing::kPatience), PipeDelivery::Written);
  EXPECT_EQ(waiting.Now(), PipeDelivery::Written);
  // A message past those the writer keeps waiting is dropped at once.
  std::vector<PipeMessage> queued;
  while (queued.size() < 100 && (queued.empty() || queued.back().Now() == PipeDelivery::Waiting))
    queued.push_back(HandToPipeWriter("queued\n", fifo.string()));
  EXPECT_EQ(queued.back().Now(), PipeDelivery::Dropped);
  EXPECT_GE(queued.size(), 60u);
  // Stopping the writers drops what still waits for a reader.
  StopPipeWriters();
  EXPECT_EQ(queued.front().Wait(testing::kPatience), PipeDelivery::Dropped);
}

TEST(WritePipe, RefusesWhatIsNotTheUisPipe) {
  testing::TempDir dir;
  testing::WriteProgram(dir.path() / "regular", "");
  fs::create_directory(dir.path() / "dir");
  ASSERT_EQ(::mkfifo((dir.path() / "real").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "real", dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "foreign").c_str(), 0600), 0);
  ASSERT_EQ(::chown((dir.path() / "foreign").c_str(), 65534, 65534), 0);
  for (const char* name : {"missing", "regular", "dir", "link", "foreign"}) {
    // A reader on the foreign pipe, so only the owner check can refuse it.
    std::future<std::string> reader;
    if (std::string(name) == "foreign") {
      reader = std::async(std::launch::async, [&] { return ReadBlock(dir.path() / "foreign"); });
    }
    EXPECT_FALSE(WritePipeWithTimeout("x\n", (dir.path() / name).string(), 1s)) << name;
    if (reader.valid()) {
      EXPECT_EQ(ReaderGot(reader, dir.path() / "foreign"), "");
    }
  }
  EXPECT_EQ(testing::ReadAll(dir.path() / "regular"), "#!/bin/sh\n\n");
  EXPECT_FALSE(fs::exists(dir.path() / "missing")) << "the writer never creates a pipe";
}

// A message waits for its reader while that reader lives; one meant for a reader that has gone is
// not handed to whoever opens the pipe next.
TEST(WritePipe, AMessageForAReaderThatHasGoneIsDropped) {
  struct Case {
    bool readerGone;
    std::string read;
  };
  for (const Case& c : {Case{false, "exitnext\n"}, Case{true, "next\n"}}) {
    SCOPED_TRACE(c.readerGone ? "gone" : "still there");
    testing::TempDir dir;
    const auto fifo = dir.path() / "Status";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::stop_source reader;
    EXPECT_FALSE(WritePipeWithTimeout("exit", fifo.string(), 200ms, reader.get_token()));
    if (c.readerGone) reader.request_stop();
    auto next = std::async(std::launch::async, [&] {
      std::string got;
      while (!got.ends_with("next\n")) got += ReadBlock(fifo);
      return got;
    });
    EXPECT_TRUE(WritePipeWithTimeout("next\n", fifo.string(), 30s));
    EXPECT_EQ(next.get(), c.read);
  }
}

// A pipe that other users may open, or one in a folder they can write, could hand the session
// key, chat and clipboard to them: nothing is written to it, even with a reader waiting.
TEST(WritePipe, RefusesAPipeOpenToOtherUsers) {
  struct Case {
    mode_t folder;
    mode_t pipe;
    bool written;
    std::string logged;  // the refusal's log values after the path, or ""
  };
  const Case cases[] = {
      {0700, 0600, true, ""},
      {0755, 0600, true, ""},
      {0755, 0644, false, " pipe open to other users, not written  {pipe} 0644"},
      {0700, 0640, false, " pipe open to other users, not written  {pipe} 0640"},
      {0700, 0604, false, " pipe open to other users, not written  {pipe} 0604"},
      {0700, 0620, false, " pipe open to other users, not written  {pipe} 0620"},
      {0700, 0602, false, " pipe open to other users, not written  {pipe} 0602"},
      {0757, 0600, false, " pipe folder writable by other users, not written  {folder} 0757"},
      {01777, 0600, false, " pipe folder writable by other users, not written  {folder} 1777"},
  };
  testing::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    const fs::path folder = dir.path() / std::to_string(n++);
    const fs::path fifo = folder / "Status";
    SCOPED_TRACE(fifo.string());
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(fifo.c_str(), c.pipe), 0);
    testing::LogCapture log;
    auto reader = std::async(std::launch::async, [&] { return ReadBlock(fifo); });
    EXPECT_EQ(WritePipeWithTimeout("sessionKey K1\r\n", fifo.string(), 30s), c.written);
    EXPECT_EQ(ReaderGot(reader, fifo), c.written ? "sessionKey K1\r\n" : "");
    if (!c.logged.empty()) {
      std::string want = c.logged;
      want.replace(want.find('{'), want.find('}') + 1 - want.find('{'),
                   want.find("{pipe}") != std::string::npos ? fifo.string() : folder.string());
      EXPECT_TRUE(log.Has("CommonUtils::writePipe::", "[" + want + "]")) << log.Since();
    }
  }
}

// A refusal is final: the message is not kept for a reader that comes once the pipe is private.
TEST(WritePipe, ARefusedMessageIsNotHeldForLater) {
  testing::TempDir dir;
  const auto fifo = dir.path() / "Status";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(fifo.c_str(), 0644), 0);
  EXPECT_FALSE(WritePipeWithTimeout("sessionKey K1\r\n", fifo.string(), 1s));
  ASSERT_EQ(::chmod(fifo.c_str(), 0600), 0);
  auto reader = std::async(std::launch::async, [&] {
    std::string got;
    while (!got.ends_with("next\n")) got += ReadBlock(fifo);
    return got;
  });
  EXPECT_TRUE(WritePipeWithTimeout("next\n", fifo.string(), 30s));
  EXPECT_EQ(reader.get(), "next\n");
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

// A program that returns from main while its message still waits for a reader: its writer has
// ended by then, or it would log while the process tears its libraries down.
TEST(PipeWriters, NoWriterOutlivesMain) {
  testing::TempDir dir;
  const fs::path fifo = dir.path() / "Status";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (int run = 1; run <= 5; ++run) {
    RunOptions o;
    o.timeout = testing::kPatience;
    o.merge_stderr = true;
    const RunResult r = RunProcess({PIPE_WRITER_AT_EXIT, fifo.string()}, o);
    EXPECT_FALSE(r.timed_out) << "run " << run << "\n" << r.output;
    EXPECT_EQ(r.status, 0) << "run " << run << "\n" << r.output;
    EXPECT_EQ(r.output.find("Sanitizer"), std::string::npos) << "run " << run << "\n" << r.output;
  }
}

// Stopped, the writers drop what waits for a reader; a later write is served by a new writer.
TEST(PipeWriters, AStopDropsWhatWaitsAndALaterWriteIsServed) {
  testing::TempDir dir;
  const fs::path fifo = dir.path() / "Status";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(WritePipeWithTimeout("dropped\n", fifo.string(), 100ms));
  StopPipeWriters();
  auto reader = std::async(std::launch::async, [&] { return ReadBlock(fifo); });
  EXPECT_TRUE(WritePipeWithTimeout("later\n", fifo.string(), testing::kPatience));
  EXPECT_EQ(ReaderGot(reader, fifo), "later\n");
}

}  // namespace
}  // namespace rc::commonutils::process
