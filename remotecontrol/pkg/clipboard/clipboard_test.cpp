// The clipboard object between a real connection to the stand-in gateway and a stand-in UI that
// owns the pipes.

#include "remotecontrol/pkg/clipboard/clipboard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/commonutils/process/pipe_writer.hpp"
#include "remotecontrol/conn/websocket.hpp"
#include "testing/fake_program.hpp"
#include "testing/gateway/stand_in_gateway.hpp"
#include "testing/gateway/test_pki.hpp"
#include "testing/log_capture.hpp"
#include "testing/stand_in_ui.hpp"
#include "testing/temp_dir.hpp"

namespace rc::clipboard {
namespace {

// Evaluated once during static initialisation, before any test dials; SetUp asserts it, so every
// fixture test stops early when the test trust could not be installed.
const bool kTrust = rc::testing::InstallTestTrust();

using rc::testing::ReceivedMessage;
using rc::testing::StandInGateway;
using namespace std::chrono_literals;

// Generous: the machine may be busy.
constexpr auto kArrival = 30s;

// A viewer's frame as the reader joins it: header, "\n", payload, "\n", trailer.
std::string ViewerFrameOf(std::string_view text, std::string_view declared = "") {
  // An empty `declared` means the real byte count. Otherwise it replaces the length in both header
  // fields while the payload stays as given: ("hello", "3") gives "QB 3 CL TXT 11111 1 1 0 3
  // 1\nhello\nQB END 11111 1", which the parser reads as "hel".
  const std::string n = declared.empty() ? std::to_string(text.size()) : std::string(declared);
  return "QB " + n + " CL TXT 11111 1 1 0 " + n + " 1\n" + std::string(text) + "\nQB END 11111 1";
}

// Returns nullptr after a non-fatal failure when dialling fails, so every caller must check the
// result before using it.
std::shared_ptr<conn::Connection> DialTo(const StandInGateway& gw) {
  conn::DialOptions o;
  o.proxy = conn::ProxyEnvironment{};
  auto c = conn::Dial(gw.Url(), o);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
  return c ? *c : nullptr;
}

// Member order matters: `ui_` and `audit_` are built from `dir_.path()`, so they must stay
// declared after `dir_`. `clip_` is destroyed before `approved_`, which its lambda reads.
class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kTrust);
    common_.IsTandorAgent = true;
    conn_ = DialTo(gw_);
    ASSERT_TRUE(conn_);
    // The lambda reads `approved_` on each call, so a test can withhold or grant approval after
    // the object exists.
    clip_ = std::make_shared<xClip>(conn_, [this] { return approved_.load(); });
  }

  bool FromViewer(std::string_view message) {
    return clip_->HandleMessage(message, conn::MessageType::Text, ui_.StatusPipe(), common_, audit_.get());
  }

  // The clipboard frames the gateway received, once everything written before has arrived
  // (the connection keeps order, so a marker sent now arrives after all of it).
  std::vector<std::string> FramesAtGateway(StandInGateway& gw, const std::shared_ptr<conn::Connection>& c) {
    // A counter makes each marker unique, so the wait never matches a marker from an earlier call.
    const std::string mark = "MARK " + std::to_string(++marks_);
    EXPECT_TRUE(c->WriteString(mark, nullptr));
    // The marker goes as a text message and clipboard frames as binary ones. The loop below keeps
    // only the non-text messages, which are every binary frame received so far, not only those
    // since the last call.
    EXPECT_TRUE(gw.WaitForMatch([&](const ReceivedMessage& m) { return m.text && m.payload == mark; }));
    std::vector<std::string> frames;
    for (const auto& m : gw.Received())
      if (!m.text) frames.push_back(m.payload);
    return frames;
  }
  std::vector<std::string> FramesAtGateway() { return FramesAtGateway(gw_, conn_); }

  // The clipboard lines the UI received, once everything written before has arrived (the
  // marker queues behind it in the pipe's one writer).
  std::vector<std::string> LinesAtUi() {
    // The marker goes through the same pipe the clipboard writes to. The result holds every
    // "clipboard" line since the start, so callers compare against earlier counts.
    const std::string mark = ui_.NewMarker();
    EXPECT_TRUE(commonutils::process::WritePipeWithTimeout(mark, ui_.StatusPipe(), kArrival));
    EXPECT_TRUE(ui_.WaitForMessage(mark, kArrival));
    return ui_.MessagesStartingWith("clipboard");
  }

  StandInGateway gw_;
  rc::testing::TempDir dir_;
  rc::testing::StandInUi ui_{dir_.path()};
  commonutils::Commonutilities common_;
  std::atomic<bool> approved_{true};
  std::shared_ptr<conn::Connection> conn_;
  std::shared_ptr<xClip> clip_;
  std::shared_ptr<logger::Logger> audit_ = logger::NewLogger(dir_.path().string(), "audit.log", 10).logger;
  int marks_ = 0;
};

// With text "héllo €", both length fields hold 10, the byte count. The trailer follows the text
// directly with no newline, and empty text puts the header straight before the trailer.
TEST(ClipboardFrame, BytesAreTheHeaderTheUtf8TextAndTheTrailer) {
  // Lengths count bytes: "héllo €" is 7 characters and 10 bytes.
  EXPECT_EQ(encodeClipboardData("h\xC3\xA9llo \xE2\x82\xAC"),
            "QB 10 CL TXT 11111 1 1 0 10 1\nh\xC3\xA9llo \xE2\x82\xAC" "QB END 11111 1\n");
  EXPECT_EQ(encodeClipboardData(""), "QB 0 CL TXT 11111 1 1 0 0 1\nQB END 11111 1\n");
}

TEST(ClipboardFrame, RecognisedByItsHeaderAndTakenByTheDeclaredLength) {
  struct Case {
    const char* name;
    std::string message;
    bool isFrame;
    bool fits;
    std::string text;
  };
  // A text one byte above the limit that arrived whole.
  const std::string huge(kMaxClipboardBytes + 1, 'x');
  // "two bytes over" declares 5 on the 7-byte payload "hello\r\n" and keeps "hello". "past 32
  // bits" is 4294967296 + 5: if the value were truncated to 32 bits it would read as 5, but it is
  // refused. "huge" is 33,554,433 bytes, one over the limit.
  const Case cases[] = {
      {"plain", ViewerFrameOf("hello"), true, true, "hello"},
      {"line ends inside", ViewerFrameOf("a\nb\r\nc"), true, true, "a\nb\r\nc"},
      {"utf-8 bytes", ViewerFrameOf("\xE2\x82\xAC"), true, true, "\xE2\x82\xAC"},
      {"shorter than the payload", ViewerFrameOf("hello", "3"), true, true, "hel"},
      // The reader keeps a payload up to two bytes longer than announced, and drops a longer one.
      {"two bytes over", ViewerFrameOf("hello\r\n", "5"), true, true, "hello"},
      {"payload dropped by the reader", "QB 5 CL TXT 11111 1 1 0 5 1\nQB END 11111 1", true, false, ""},
      {"header alone", "QB 4 CL TXT 11111 1 1 0 4 1", true, false, ""},
      {"longer than the payload", ViewerFrameOf("hello", "6"), true, false, ""},
      {"reaches into the trailer", ViewerFrameOf("hi", "10"), true, false, ""},
      {"negative", ViewerFrameOf("hello", "-1"), true, false, ""},
      {"plus sign", ViewerFrameOf("hello", "+5"), true, true, "hello"},
      {"past 32 bits", ViewerFrameOf("hello", "4294967301"), true, false, ""},
      {"not a number", ViewerFrameOf("hello", "5x"), true, false, ""},
      {"missing", "QB  CL TXT\nhello\nQB END 11111 1", true, false, ""},
      {"above the limit", ViewerFrameOf(huge), true, false, ""},
      {"file part holding the words", "QB 13 FT DATA 7\nxx CL TXT yy\n\nQB END FT7 1", false, false, ""},
      {"chat holding the words", "CMD CHAT MSG c1 QB 5 CL TXT", false, false, ""},
      {"words in other fields", "QB 5 X CL TXT\nhello\nQB END 11111 1", false, false, ""},
      {"other keyword", "QBX 5 CL TXT\nhello\nQB END 11111 1", false, false, ""},
  };
  // The ASSERT stops at the first case whose frame/not-frame verdict is wrong. The text is
  // compared only when the frame fits, since a frame that does not fit carries no text.
  for (const Case& c : cases) {
    const auto frame = ParseViewerFrame(c.message);
    ASSERT_EQ(frame.has_value(), c.isFrame) << c.name;
    if (!frame) continue;
    EXPECT_EQ(frame->fits, c.fits) << c.name;
    if (c.fits) {
      EXPECT_EQ(frame->text, c.text) << c.name;
    }
  }
}

// Setting 7 lies outside 0 to 3, so it allows both ways and logs nothing.
TEST_F(ClipboardTest, SettingDecidesEachDirection) {
  struct Case {
    int setting;
    bool toDesktop;
    bool toViewer;
    const char* log;  // empty: none
  };
  const Case cases[] = {
      {0, true, true, "[ ClipBoard has been enabled both sides]"},
      {1, false, true, "[ ClipBoard Comunication to agent has been disabled]"},
      {2, true, false, "[ ClipBoard Comunication from agent has been disabled]"},
      {3, false, false, "[ ClipBoard has been disabled]"},
      {7, true, true, ""},
  };
  rc::testing::LogCapture log;
  std::size_t framesBefore = 0, linesBefore = 0;
  // Each case makes a fresh object, so no remembered text crosses cases. The gateway and UI are
  // shared, though, so their counts only grow; hence the running `framesBefore` and `linesBefore`.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    log.Mark();
    auto clip = std::make_shared<xClip>(conn_, [] { return true; });
    // The pipe arguments, log and stop token are passed empty because the settings call does not
    // read them.
    EXPECT_EQ(clip->HandleClipboardSettings("", "", c.setting, nullptr, {}), c.toViewer);
    if (*c.log) {
      EXPECT_TRUE(log.Has("clip::HandleClipboardSettings::", c.log)) << log.Since();
    }
    const std::string n = std::to_string(c.setting);

    EXPECT_EQ(clip->HandleMessage(ViewerFrameOf("viewer " + n), conn::MessageType::Text, ui_.StatusPipe(), common_,
                                  nullptr),
              c.toDesktop)
        << "a frame the setting refuses is not claimed";
    const auto lines = LinesAtUi();
    // A refused viewer frame adds no UI line. Each case's text carries its setting number, so no
    // text repeats an earlier case's.
    ASSERT_EQ(lines.size(), linesBefore + (c.toDesktop ? 1 : 0));
    if (c.toDesktop) {
      EXPECT_EQ(lines.back(), "clipboard viewer " + n);
    }
    linesBefore = lines.size();

    clip->HandleMessageFromPipe("desktop " + n);
    const auto frames = FramesAtGateway();
    ASSERT_EQ(frames.size(), framesBefore + (c.toViewer ? 1 : 0));
    if (c.toViewer) {
      EXPECT_EQ(frames.back(), encodeClipboardData("desktop " + n));
    }
    framesBefore = frames.size();
  }
}

TEST_F(ClipboardTest, ATextNeverGoesBackToTheSideItCameFrom) {
  rc::testing::LogCapture log;
  clip_->HandleMessageFromPipe("alpha");
  ASSERT_EQ(FramesAtGateway(), std::vector<std::string>{encodeClipboardData("alpha")});
  // The viewer's clipboard now holds the desktop's text and reports it back: the desktop has it.
  EXPECT_TRUE(FromViewer(ViewerFrameOf("alpha")));
  EXPECT_TRUE(LinesAtUi().empty());

  EXPECT_TRUE(FromViewer(ViewerFrameOf("beta\nline two")));
  EXPECT_EQ(LinesAtUi(), std::vector<std::string>{"clipboard beta\nline two"});
  // The UI applies it and reports the desktop's new clipboard: the viewer sent it.
  clip_->HandleMessageFromPipe("beta\nline two");
  EXPECT_EQ(FramesAtGateway().size(), 1u);

  log.Mark();
  // The empty text is logged and also stored as the desktop's latest text.
  clip_->HandleMessageFromPipe("");
  EXPECT_TRUE(log.Has("clip::clipBoardReciver::", "[Empty String received]"));
  clip_->HandleMessageFromPipe("gamma");
  EXPECT_EQ(FramesAtGateway().back(), encodeClipboardData("gamma"));
  // The empty text was stored: the desktop's "beta" is no echo any more.
  EXPECT_TRUE(FromViewer(ViewerFrameOf("gamma")));
  // The viewer's "gamma" echoes the desktop's latest text, so the UI still holds only the "beta"
  // line.
  EXPECT_EQ(LinesAtUi().size(), 1u);

  // The audit log has one line for the one text applied to the desktop, and never the text.
  const std::string audit = rc::testing::ReadAll(dir_.path() / "audit.log");
  // `find` equal to `rfind` allows at most one occurrence; the next check requires at least one.
  EXPECT_EQ(audit.find("setting agent clipboard data"), audit.rfind("setting agent clipboard data"));
  EXPECT_NE(audit.find("setting agent clipboard data"), std::string::npos);
  EXPECT_EQ(audit.find("beta"), std::string::npos);
}

TEST_F(ClipboardTest, FramesWhoseLengthDoesNotFitAreClaimedAndDropped) {
  // Each of these has a declared length that is too long, negative or not a number, or has no
  // payload at all. All are claimed and none is applied.
  for (const std::string& frame : {ViewerFrameOf("hello", "6"), ViewerFrameOf("hello", "-5"),
                                   ViewerFrameOf("hello", "many"), std::string("QB 5 CL TXT 11111 1 1 0 5 1")}) {
    EXPECT_TRUE(FromViewer(frame)) << frame;
  }
  EXPECT_TRUE(LinesAtUi().empty());
  // Not a clipboard frame: left to the next component.
  EXPECT_FALSE(FromViewer("QB 13 FT DATA 7\nxx CL TXT yy\n\nQB END FT7 1"));
  EXPECT_FALSE(FromViewer("CMD CHAT MSG c1 CL TXT"));
  EXPECT_TRUE(LinesAtUi().empty());
}

TEST_F(ClipboardTest, NothingMovesBeforeTheSessionIsApproved) {
  approved_ = false;
  // Claimed even though it is dropped, so that no other component acts on the frame.
  EXPECT_TRUE(FromViewer(ViewerFrameOf("from viewer"))) << "claimed, so no other component acts on it";
  clip_->HandleMessageFromPipe("secret on the desktop");
  EXPECT_TRUE(LinesAtUi().empty());
  EXPECT_TRUE(FramesAtGateway().empty());

  approved_ = true;
  clip_->HandleMessageFromPipe("after approval");
  EXPECT_EQ(FramesAtGateway(), std::vector<std::string>{encodeClipboardData("after approval")});
  // The same frame that was dropped before approval is applied once approval holds.
  EXPECT_TRUE(FromViewer(ViewerFrameOf("from viewer")));
  EXPECT_EQ(LinesAtUi(), std::vector<std::string>{"clipboard from viewer"});
}

TEST_F(ClipboardTest, FramesGoOnTheNewestConnection) {
  StandInGateway second;
  auto next = DialTo(second);
  ASSERT_TRUE(next);
  // The old connection closes before the switch, so the frame can only reach the second gateway.
  conn_->Close("replaced", nullptr);
  clip_->ChangeConnection(next);
  clip_->HandleMessageFromPipe("to the new one");
  EXPECT_EQ(FramesAtGateway(second, next), std::vector<std::string>{encodeClipboardData("to the new one")});
}

TEST_F(ClipboardTest, BothDirectionsAndAReplacedConnectionAtOnce) {
  StandInGateway second;
  auto next = DialTo(second);
  ASSERT_TRUE(next);
  // Each thread runs 200 rounds, and the connection switches halfway through, at i == 100.
  constexpr int kRounds = 200;
  std::jthread desktop([&] {
    for (int i = 0; i < kRounds; ++i) clip_->HandleMessageFromPipe("d" + std::to_string(i));
  });
  std::jthread local([&] {
    for (int i = 0; i < kRounds; ++i) {
      clip_->BlockClipboard();
      clip_->AcceptClipboard();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_TRUE(FromViewer(ViewerFrameOf("v" + std::to_string(i))));
    if (i == kRounds / 2) clip_->ChangeConnection(next);
  }
  desktop.join();
  local.join();
  // Each round in `local` ends with AcceptClipboard, so the switch is on once that thread has
  // joined.
  EXPECT_TRUE(clip_->Accepting());
  clip_->HandleMessageFromPipe("last");
  // `back()` is used because desktop frames sent after the switch also land here. "last" differs
  // from every earlier text, so it is never held back as an echo.
  EXPECT_EQ(FramesAtGateway(second, next).back(), encodeClipboardData("last"));
}

}  // namespace
}  // namespace rc::clipboard
