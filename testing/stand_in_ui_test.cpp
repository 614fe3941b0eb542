#include "testing/stand_in_ui.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace rc::testing {
namespace {

// Writes one message the way the agent's pipe writer does: open without waiting, write, close.
bool WriteMessage(const std::filesystem::path& pipe, const std::string& text) {
  bool written = false;
  const bool opened = WaitUntil([&] {
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;  // the reader has not opened its end yet
    written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return true;
  });
  return opened && written;
}

TEST(StandInUi, RecordsEachMessageAndAnswersFromItsScript) {
  TempDir dir;
  StandInUi ui(dir.path());
  ui.AnswerWhen("dialogPrompt samecon", "dialogResponse approved\n");
  // Each write waits until the one before was read, as the raw "exit" has no line end to cut at.
  ASSERT_TRUE(WriteMessage(ui.StatusPipe(), "sessionStatus connected\r\n"));
  ASSERT_TRUE(ui.WaitForMessage("sessionStatus"));
  ASSERT_TRUE(WriteMessage(ui.StatusPipe(), "exit"));
  ASSERT_TRUE(ui.WaitForMessage("exit"));
  ASSERT_TRUE(WriteMessage(ui.StatusPipe(), "dialogPrompt samecon abc\r\n"));
  ASSERT_TRUE(ui.WaitForMessage("dialogPrompt"));
  EXPECT_EQ(ui.Messages(), (std::vector<std::string>{"sessionStatus connected\r\n", "exit", "dialogPrompt samecon abc\r\n"}));

  // The scripted answer arrives as one block once the agent opens its end of "myfifo".
  std::ifstream in(ui.RequestPipe());
  const std::string block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(block, "dialogResponse approved\n");
}

// What one open of the pipe carried, as it is read when writers follow each other closely.
TEST(StandInUi, AJoinedReadIsCutAfterEachLineEndAndAroundEachMarker) {
  struct Case {
    std::vector<std::string> parts;  // "": a new marker
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {{"a 1\r\nb 2\r\nexit"}, {"a 1\r\n", "b 2\r\n", "exit"}},
      {{"clipboard viewer 0", ""}, {"clipboard viewer 0", ""}},
      {{"", "clipboard viewer 1"}, {"", "clipboard viewer 1"}},
      {{"exit", "", "sessionStatus a\r\nb", "", ""}, {"exit", "", "sessionStatus a\r\n", "b", "", ""}},
      {{"half <stand-in marker"}, {"half <stand-in marker"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    StandInUi ui(dir.path());
    std::vector<std::string> markers;
    std::string read;
    for (const auto& part : c.parts) {
      if (part.empty()) markers.push_back(ui.NewMarker());
      read += part.empty() ? markers.back() : part;
    }
    std::vector<std::string> want;
    auto marker = markers.begin();
    for (const auto& m : c.messages) want.push_back(m.empty() ? *marker++ : m);
    ASSERT_TRUE(WriteMessage(ui.StatusPipe(), read));
    EXPECT_TRUE(ui.WaitForMessage(want.back())) << read;
    EXPECT_EQ(ui.Messages(), want) << read;
  }
}

TEST(StandInUi, SendBlockGivesUpWithoutAReader) {
  TempDir dir;
  StandInUi ui(dir.path());
  EXPECT_FALSE(ui.SendBlock("x\n", std::chrono::milliseconds(200)));
}

}  // namespace
}  // namespace rc::testing
