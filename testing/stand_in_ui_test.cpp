#include "testing/stand_in_ui.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "testing/temp_dir.hpp"

namespace rc::testing {
namespace {

// Writes one message the way the agent's pipe writer does: open without waiting, write, close.
bool WriteMessage(const std::filesystem::path& pipe, const std::string& text) {
  for (int i = 0; i < 500; ++i) {
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
  }
  return false;
}

TEST(StandInUi, RecordsEachMessageAndAnswersFromItsScript) {
  TempDir dir;
  StandInUi ui(dir.path());
  ui.AnswerWhen("dialogPrompt samecon", "dialogResponse approved\n");
  // A message is what lies between a writer's open and close: a writer that opens before the
  // stand-in saw the previous close would join the two, so each write waits for its message.
  ASSERT_TRUE(WriteMessage(ui.StatusPipe(), "sessionStatus connected\r\n"));
  ASSERT_TRUE(ui.WaitForMessage("sessionStatus"));
  ASSERT_TRUE(WriteMessage(ui.StatusPipe(), "exit"));
  ASSERT_TRUE(ui.WaitForMessage("exit", std::chrono::seconds(30), 1));
  ASSERT_TRUE(WriteMessage(ui.StatusPipe(), "dialogPrompt samecon abc\r\n"));
  ASSERT_TRUE(ui.WaitForMessage("dialogPrompt"));
  EXPECT_EQ(ui.Messages(), (std::vector<std::string>{"sessionStatus connected\r\n", "exit", "dialogPrompt samecon abc\r\n"}));

  // The scripted answer arrives as one block once the agent opens its end of "myfifo".
  std::ifstream in(ui.RequestPipe());
  const std::string block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(block, "dialogResponse approved\n");
}

TEST(StandInUi, SendBlockGivesUpWithoutAReader) {
  TempDir dir;
  StandInUi ui(dir.path());
  EXPECT_FALSE(ui.SendBlock("x\n", std::chrono::milliseconds(200)));
}

}  // namespace
}  // namespace rc::testing
