#include "remotecontrol/frame_joiner.hpp"

#include <gtest/gtest.h>

namespace rc::agent {
namespace {

Message T(std::string s) { return {std::move(s), MessageType::Text}; }
Message B(std::string s) { return {std::move(s), MessageType::Binary}; }

TEST(FrameJoiner, JoinsHeaderPayloadAndTrailer) {
  FrameJoiner j;
  EXPECT_TRUE(j.OnText("QB 5 FILE DATA 7\n").empty());
  EXPECT_TRUE(j.OnBinary("1234567").empty()) << "up to two bytes over the announced length are kept";
  EXPECT_EQ(j.OnText("QB END FT7 1"), std::vector<Message>{T("QB 5 FILE DATA 7\n1234567\nQB END FT7 1")});

  j.OnText("QB 5 FILE DATA 7");
  j.OnBinary("12345678");
  EXPECT_EQ(j.OnText("QB END FT7 1"), std::vector<Message>{T("QB 5 FILE DATA 7\nQB END FT7 1")})
      << "a payload more than two bytes too long is dropped; header and trailer still go together";
}

TEST(FrameJoiner, OrdinaryLinesAndBinaryWithoutHeader) {
  FrameJoiner j;
  EXPECT_EQ(j.OnText("  MOUSE 1 2\r\nKEY 3\n\n"), (std::vector<Message>{T("MOUSE 1 2\r"), T("KEY 3")}));
  EXPECT_EQ(j.OnText(""), std::vector<Message>{T("")});
  EXPECT_EQ(j.OnText("QB"), std::vector<Message>{T("QB")});
  EXPECT_EQ(j.OnText("QB x 1"), std::vector<Message>{T("QB x 1")});
  EXPECT_EQ(j.OnText("QB 12a"), std::vector<Message>{T("QB 12a")});
  EXPECT_EQ(j.OnBinary(std::string("\0raw", 4)), std::vector<Message>{B(std::string("\0raw", 4))});
}

TEST(FrameJoiner, LineBetweenHeaderAndPayloadFlushesTheHeaderAlone) {
  FrameJoiner j;
  j.OnText("QB +3 CLIP");
  EXPECT_EQ(j.OnText("PING"), (std::vector<Message>{T("QB +3 CLIP\n"), T("PING")}));
  // The payload that follows has no header any more and passes as binary.
  EXPECT_EQ(j.OnBinary("abc"), std::vector<Message>{B("abc")});
}

TEST(FrameJoiner, FramesAreNeverGluedTogether) {
  FrameJoiner j;
  j.OnText("QB 3 A");
  EXPECT_EQ(j.OnText("QB 4 B"), std::vector<Message>{T("QB 3 A\n")});
  j.OnBinary("wxyz");
  EXPECT_EQ(j.OnText("QB END 2 1\nQB 1 C"), std::vector<Message>{T("QB 4 B\nwxyz\nQB END 2 1")});
  j.OnBinary("c");
  EXPECT_EQ(j.OnText("QB END 3 1"), std::vector<Message>{T("QB 1 C\nc\nQB END 3 1")});
}

TEST(FrameJoiner, HoldsOnlyWhatArrivedNeverWhatIsAnnounced) {
  FrameJoiner j;
  // Headers that announce 64 MiB each, one text message: every header goes out alone, and no
  // message carries room for a payload that never came.
  std::string headers;
  for (int i = 0; i < 16; ++i) headers += "QB 67108864 FILE DATA " + std::to_string(i) + "\n";
  std::size_t held = 0;
  std::size_t count = 0;
  j.OnText(headers, [&](Message m) {
    held += m.message.capacity();
    ++count;
  });
  EXPECT_EQ(count, 15u) << "the last header still waits for its payload";
  EXPECT_LT(held, std::size_t{64} << 10);

  // A payload that would take the frame past the joiner's bound is dropped; header and trailer
  // still go together, and the joiner goes on with the next frame.
  j.OnBinary(std::string(kMaxJoinedFrameBytes, 'x'));
  auto out = j.OnText("QB END 15 1");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], T("QB 67108864 FILE DATA 15\nQB END 15 1"));
  EXPECT_LT(out[0].message.capacity(), std::size_t{64} << 10);
  j.OnText("QB 3 CL");
  j.OnBinary("abc");
  EXPECT_EQ(j.OnText("QB END 16 1"), std::vector<Message>{T("QB 3 CL\nabc\nQB END 16 1")});
}

}  // namespace
}  // namespace rc::agent
